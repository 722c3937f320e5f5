#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "core/files.h"
#include "core/result.h"

namespace quenlark::platform {

// An exclusive lock that this user's processes take on one file. It is released when dropped,
// and by the system at once when its holder ends in any way.
class FileLock {
 public:
  explicit FileLock(FileDescriptor file) : file_(std::move(file)) {}
  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&&) = default;

 private:
  FileDescriptor file_;
};

// Waits up to `wait` for the lock on `path`, creating the file when missing. None when another
// holder kept it that long. A link at `path` and a file of another owner are refused.
Result<std::optional<FileLock>> lock_file_exclusively(const std::filesystem::path& path,
                                                      std::chrono::milliseconds wait);

// This process's id.
std::uint32_t current_process_id();

// A directory (not a link to one) owned by this user that no one else may enter.
bool is_private_directory(const std::filesystem::path& path);

}  // namespace quenlark::platform
