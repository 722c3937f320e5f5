/*
 * Thin wrappers over POSIX file calls that give each failure back as a Result or Status whose text
 * is os_error_text(errno), retrying calls a signal interrupts. FileDescriptor owns each opened
 * descriptor and closes it when dropped. open_file adds O_CLOEXEC to every open, open_regular_file
 * builds on it to refuse anything but a regular file, and the readers and writers use that.
 * replace_file chains write_file_synced and rename_file, and rename_if_free_at moves a name only
 * where none exists yet.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quenlark {

// The self check keeps an object from closing its own descriptor and then taking it back; `other`
// is left at -1, so its destructor closes nothing.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

// For ENOENT this gives "No such file or directory (os error 2)".
std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

Result<FileDescriptor> open_file(const std::filesystem::path& path, int flags, unsigned mode) {
  int fd;
  // A signal arriving during open gives EINTR, which is retried rather than reported.
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error_text(errno));
  return FileDescriptor(fd);
}

Result<FileDescriptor> open_regular_file(const std::filesystem::path& path, int flags, unsigned mode) {
  // O_NONBLOCK makes opening a FIFO return at once instead of waiting for its other end, so the
  // type check below can refuse it; O_NOCTTY keeps a terminal from becoming the controlling
  // terminal.
  auto file = open_file(path, flags | O_NONBLOCK | O_NOCTTY, mode);
  if (!file) return file;
  struct stat status {};
  if (::fstat(file->get(), &status) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(status.st_mode)) return fail("not a regular file");
  // Only after the file is known to be regular is O_NONBLOCK cleared, so later reads and writes
  // block as usual.
  const int status_flags = ::fcntl(file->get(), F_GETFL);
  if (status_flags < 0 || ::fcntl(file->get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0)
    return fail(os_error_text(errno));
  return file;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // A zero count for a non-empty buffer would loop forever, so it is reported instead.
    if (written == 0) return fail("write made no progress");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return ok();
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto file = open_regular_file(path, O_RDONLY);
  if (!file) return fail(file.error());
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(file->get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (got == 0) break;
    // The check comes before the append, so `content` never grows past max_bytes: with max_bytes
    // 100 and 90 bytes held, a 20-byte read fails.
    if (content.size() + static_cast<std::size_t>(got) > max_bytes) return fail("file is too large");
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

Result<std::size_t> read_up_to(int fd, char* buffer, std::size_t count) {
  std::size_t filled = 0;
  // Short reads are resumed at `filled`; only a read of 0 stops early, so a result below `count`
  // means the file ended.
  while (filled < count) {
    const ssize_t got = ::read(fd, buffer + filled, count - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

Result<std::uint64_t> file_length(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail(os_error_text(errno));
  return static_cast<std::uint64_t>(status.st_size);
}

Status truncate_file(int fd, std::uint64_t length) {
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  return ok();
}

Status sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  return ok();
}

Status sync_directory(const std::filesystem::path& directory) {
  // O_DIRECTORY makes the open fail for anything that is not a directory, and fsync on the
  // directory flushes its entries.
  auto handle = open_file(directory, O_RDONLY | O_DIRECTORY);
  if (!handle) return fail(handle.error());
  if (::fsync(handle->get()) != 0) return fail(os_error_text(errno));
  return ok();
}

Status write_file_synced(const std::filesystem::path& path, std::string_view content) {
  // The mode applies only when the file is created; O_TRUNC drops any old content, and the fsync
  // runs before returning so the data is on disk before a caller renames it.
  auto file = open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!file) return fail(file.error());
  if (auto written = write_all(file->get(), content); !written) return written;
  if (::fsync(file->get()) != 0) return fail(os_error_text(errno));
  return ok();
}

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error_text(errno));
  return ok();
}

Result<bool> rename_if_free(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_if_free_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

Result<bool> rename_if_free_at(int from_directory, const char* from, int to_directory, const char* to) {
  // RENAME_NOREPLACE makes the kernel check the name and move the file in one step, failing with
  // EEXIST when `to` exists.
  if (::renameat2(from_directory, from, to_directory, to, RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // A file system that cannot rename without replacing can still make a new name that must not
  // exist yet, and linkat(2) without AT_SYMLINK_FOLLOW never follows a link at either name.
  if (errno != EINVAL && errno != ENOSYS) return fail(os_error_text(errno));
  // linkat also fails with EEXIST when `to` exists, so the new name appears only if free; the old
  // name is then removed so the file keeps one name.
  if (::linkat(from_directory, from, to_directory, to, 0) != 0) {
    if (errno == EEXIST) return false;
    return fail(os_error_text(errno));
  }
  ::unlinkat(from_directory, from, 0);
  return true;
}

Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temporary,
                    std::string_view content) {
  // The temporary is fully written and synced before the rename, and removed when the rename fails
  // so no stray copy stays behind.
  if (auto written = write_file_synced(temporary, content); !written) return written;
  if (auto renamed = rename_file(temporary, path); !renamed) {
    ::unlink(temporary.c_str());
    return renamed;
  }
  return ok();
}

}  // namespace quenlark

namespace quenlark {

// mkdtemp fills in the six X's of `pattern` in place and creates the directory with mode 0700;
// parent "/tmp" and prefix "run-" give "/tmp/run-" and six characters.
Result<std::filesystem::path> make_private_directory(const std::filesystem::path& parent, std::string_view prefix) {
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) return fail(os_error_text(error.value()));
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(os_error_text(errno));
  return std::filesystem::path(pattern);
}

}  // namespace quenlark
