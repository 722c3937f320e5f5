#include "platform/posix/staging_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quenlark::platform {

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Result<std::optional<FileLock>> take_staging_lock(int staging) {
  const int fd =
      ::openat(staging, staging_lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  // A folder that is gone was taken and removed by a start; one that cannot hold the lock's file
  // (a full disk, a folder of another user) keeps no lock.
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<FileLock>();
    return fail(os_error_text(errno));
  }
  FileDescriptor file(fd);
  struct stat locked {};
  if (::fstat(fd, &locked) != 0 || !S_ISREG(locked.st_mode) || locked.st_uid != ::geteuid())
    return std::optional<FileLock>();
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return fail(os_error_text(errno));
  }
  // A holder removes the lock's name before it lets go, so a file locked after that is no
  // longer the folder's lock, whatever now has its name.
  struct stat named {};
  if (::fstatat(staging, staging_lock_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named, locked))
    return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(std::move(file)));
}

}  // namespace quenlark::platform
