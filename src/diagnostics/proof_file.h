#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quenlark {

// A proof names a handful of milestones; a file far beyond that is not one of ours.
inline constexpr std::size_t proof_file_max_bytes = 1024 * 1024;

// The text of the regular file at `path` (links followed), or nothing when nothing is there or
// it is not a regular file. A FIFO or device swapped in is never waited on. The error is the
// system's, as one line.
Result<std::optional<std::string>> read_existing_proof(const std::filesystem::path& path);

// Puts `content` at `path` in one step: it is written and flushed to a temporary sibling, which
// then replaces the file, so a failed write leaves the previous proof whole. A link at the path
// keeps pointing where it did; the file it names is the one replaced.
Status replace_proof_file(const std::filesystem::path& path, std::string_view content);

// Creates `path` with `content`, readable and writable by its owner only, and fails when
// anything is already there. The file appears whole: it is written and flushed under a
// temporary name first, so a reader that finds it never reads half of it.
Status create_owner_only_file(const std::filesystem::path& path, std::string_view content);

}  // namespace quenlark
