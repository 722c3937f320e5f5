/*
 * Takes an exclusive flock on a file, polling until a deadline. Also gives the process id and
 * tells whether a directory is the user's own and private.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace quenlark::platform {
namespace {

// flock(2) has no wait with a limit; a short poll keeps the wait bounded and cheap.
constexpr std::chrono::milliseconds lock_poll_interval{10};

}  // namespace

Result<std::optional<FileLock>> lock_file_exclusively(const std::filesystem::path& path,
                                                      std::chrono::milliseconds wait) {
  // The lock file is created 0600 when missing; O_NOFOLLOW refuses a link at the path.
  auto file = open_file(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (!file) return fail(file.error());
  struct stat status {};
  if (::fstat(file->get(), &status) != 0) return fail(os_error_text(errno));
  // A non-regular file or one owned by another user is refused as EPERM.
  if (!S_ISREG(status.st_mode) || status.st_uid != ::getuid()) return fail(os_error_text(EPERM));

  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    if (::flock(file->get(), LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(FileLock(std::move(*file)));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(os_error_text(errno));
    const auto now = std::chrono::steady_clock::now();
    // A timeout gives an empty optional, not an error; a zero wait tries once.
    if (now >= deadline) return std::optional<FileLock>();
    // Sleeps whichever is shorter, the interval or the time left: a 25 ms wait tries at about 0,
    // 10, 20 and 25 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(lock_poll_interval, deadline - now));
  }
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool is_private_directory(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return false;
  // Any group or other bit fails the check: 0700 passes and 0750 does not. lstat makes a link to a
  // directory fail as well.
  return S_ISDIR(status.st_mode) && status.st_uid == ::getuid() && (status.st_mode & 077) == 0;
}

}  // namespace quenlark::platform
