/*
 * Inspects paths with lstat, so a final link is never followed. It opens only regular files for
 * reading, creates a file afresh, and gives sizes and reads on open descriptors.
 */
#include "platform/file_attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quenlark::platform {
namespace {

// FIFOs, sockets and devices all map to other.
FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISLNK(mode)) return FileKind::link;
  return FileKind::other;
}

}  // namespace

std::optional<FileAttributes> own_file_attributes(const std::filesystem::path& path) {
  struct stat status {};
  // Every failure, a missing entry or any other, gives nothing here; examine_own_entry tells the
  // two apart.
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return FileAttributes{kind_of(status.st_mode), static_cast<std::uint64_t>(status.st_size)};
}

Result<std::optional<FileAttributes>> examine_own_entry(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0)
    return std::optional<FileAttributes>(
        FileAttributes{kind_of(status.st_mode), static_cast<std::uint64_t>(status.st_size)});
  // Only a missing entry is nothing; errors such as EACCES come back as a failure.
  if (errno == ENOENT) return std::optional<FileAttributes>();
  return fail(os_error_text(errno));
}

Result<FileDescriptor> open_regular_file_for_reading(const std::filesystem::path& path) {
  // O_NOFOLLOW fails on a final link; O_NONBLOCK keeps the open of a FIFO from blocking before
  // fstat rejects it.
  auto file = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!file) return file;
  struct stat status {};
  if (::fstat(file->get(), &status) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(status.st_mode)) return fail("not a regular file");
  return file;
}

Result<FileDescriptor> create_file_anew(const std::filesystem::path& path) {
  auto standing = examine_own_entry(path);
  if (!standing) return fail(standing.error());
  if (*standing) {
    // A directory, link or other entry stays in place and fails as EEXIST; only a regular file is
    // unlinked, and ENOENT covers one that vanished meanwhile.
    if ((*standing)->kind != FileKind::regular) return fail(os_error_text(EEXIST));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  }
  // Whatever appears at the path meanwhile makes the creation fail instead of being opened.
  return open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
}

Result<std::uint64_t> open_file_size(const FileDescriptor& file) {
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fail(os_error_text(errno));
  return static_cast<std::uint64_t>(status.st_size);
}

Result<std::size_t> read_some(const FileDescriptor& file, std::span<std::uint8_t> buffer) {
  while (true) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    // Zero means end of file, and a count below the buffer's size is possible; EINTR retries the
    // read.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

}  // namespace quenlark::platform
