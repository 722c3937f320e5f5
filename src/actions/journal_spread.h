#pragma once

#include <filesystem>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quenlark {

// Writes actions that one file cannot hold as one step over several recovery files: the first,
// `first`, holds the oldest, and each later file the next ones, dated a moment after the file
// before it so the files keep their order. The later files are written under names no start
// reads, then the first, whose being there stands for them all, and only then do the later
// files take their recovery names.
Status write_in_files(const std::filesystem::path& first, const std::vector<std::vector<json>>& files,
                      std::filesystem::file_time_type dated);

// Gives the later files of `first` their recovery names, as the write that made them would have.
void finish_spread_write(const std::filesystem::path& first);

// What a write killed before its end left: the later files of a first file in place are
// finished; those whose first file never came are removed, as the write is made again.
void settle_spread_writes(const std::filesystem::path& directory);

}  // namespace quenlark
