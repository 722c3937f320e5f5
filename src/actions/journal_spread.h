#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quenlark {

// The recovery files that follow `first` when one write spreads over `count` files in all: in
// the places right behind it, `step` parts apart (a file of an earlier host has no place: its
// later files are ordered by what they hold). Empty when the parts would pass the highest.
std::vector<std::filesystem::path> spread_paths(const std::filesystem::path& first, std::size_t count,
                                                std::uint32_t step);

// Writes actions that one file cannot hold as one step over several recovery files: `paths[i]`
// holds `files[i]`. The later files are written under names no start reads, then the first,
// whose being there stands for them all, and only then do the later files take their names.
Status write_in_files(const std::vector<std::filesystem::path>& paths, const std::vector<std::vector<json>>& files);

// Gives the later files of `first` their recovery names, as the write that made them would have.
void finish_spread_write(const std::filesystem::path& first);

// What a write killed before its end left: the later files of a first file in place are
// finished; those whose first file never came are removed, as the write is made again.
void settle_spread_writes(const std::filesystem::path& directory);

}  // namespace quenlark
