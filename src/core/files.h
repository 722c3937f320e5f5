#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace quenlark {

// An open file descriptor, closed when dropped.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC always added; the error is the system's message.
Result<FileDescriptor> open_file(const std::filesystem::path& path, int flags, unsigned mode = 0644);

// open(2) for a file that must be a regular one: a FIFO or a device is refused at once with "not
// a regular file" instead of blocking the caller until some other program opens its far end.
Result<FileDescriptor> open_regular_file(const std::filesystem::path& path, int flags, unsigned mode = 0644);

// Writes every byte, retrying short writes and interruptions.
Status write_all(int fd, std::string_view bytes);

// The whole regular file; refused when it holds more than `max_bytes`.
Result<std::string> read_file(const std::filesystem::path& path,
                              std::size_t max_bytes = static_cast<std::size_t>(-1));

// Reads until `buffer` is full or the file ends; the count read is short only at the end.
Result<std::size_t> read_up_to(int fd, char* buffer, std::size_t count);

// The length of an open file.
Result<std::uint64_t> file_length(int fd);

// Cuts or extends an open file to `length` bytes.
Status truncate_file(int fd, std::uint64_t length);

// Flushes the file's data (and the metadata needed to read it back) to the disk.
Status sync_data(int fd);

// Flushes a directory's entries, so a created or renamed file survives a crash.
Status sync_directory(const std::filesystem::path& directory);

// Creates or truncates `path`, writes `content` and flushes it to the disk.
Status write_file_synced(const std::filesystem::path& path, std::string_view content);

// rename(2): replaces `to` in one step.
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` to `to` only while nothing has that name, a link included, dangling or not, and
// never through one: true once moved, false when the name is taken.
Result<bool> rename_if_free(const std::filesystem::path& from, const std::filesystem::path& to);

// The same for a name in one open directory and a name in another (AT_FDCWD for the working
// directory), so that no link on the way to either directory is followed either.
Result<bool> rename_if_free_at(int from_directory, const char* from, int to_directory, const char* to);

// Writes `content` to `temporary`, flushes it to the disk and renames it over `path`, so readers
// see the old file or the new one, never half of one.
Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temporary,
                    std::string_view content);

// A new directory under `parent` that only this user may enter (0700), named `prefix` and six
// random characters; `parent` is created first when missing.
Result<std::filesystem::path> make_private_directory(const std::filesystem::path& parent, std::string_view prefix);

// The system's message for an errno value, as "message (os error N)".
std::string os_error_text(int error_number);

}  // namespace quenlark
