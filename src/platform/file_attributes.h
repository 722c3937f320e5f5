#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "core/files.h"
#include "core/result.h"

namespace quenlark::platform {

enum class FileKind { regular, directory, link, other };

struct FileAttributes {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;  // a link's size is the length of its target text
};

// The item's own attributes: a final link is described, not followed.
std::optional<FileAttributes> own_file_attributes(const std::filesystem::path& path);

// The same look, telling an absent item (nothing) from one that cannot be examined (the error).
Result<std::optional<FileAttributes>> examine_own_entry(const std::filesystem::path& path);

// Opens a regular file for reading. A final link is not followed and a FIFO or device is never
// waited on, so a file swapped after it was inspected cannot block or mislead the reader.
Result<FileDescriptor> open_regular_file_for_reading(const std::filesystem::path& path);

// Creates the file anew for writing, readable by this user alone. A regular file already there
// is replaced; anything else there (a link, a FIFO, a directory) is refused with the system's
// error for an existing file, never followed and never waited on.
Result<FileDescriptor> create_file_anew(const std::filesystem::path& path);

// The size of an open file, as it is now.
Result<std::uint64_t> open_file_size(const FileDescriptor& file);

// Reads up to buffer.size() bytes, retrying interruptions; 0 at the end of the file.
Result<std::size_t> read_some(const FileDescriptor& file, std::span<std::uint8_t> buffer);

}  // namespace quenlark::platform
