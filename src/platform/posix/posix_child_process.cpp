/*
 * Holds a child's pidfd and standard input behind one mutex, so writing to the child, duplicating
 * its handle, killing it and taking its prepared job never overlap. Killing closes standard input
 * and gives up the pidfd, after which writes fail and duplicates come back empty.
 */
#include "platform/posix/posix_child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quenlark::platform {

PosixChildProcess::PosixChildProcess(pid_t pid, FileDescriptor pidfd, FileDescriptor stdin_write,
                                     std::chrono::milliseconds write_timeout,
                                     std::shared_ptr<JobReaperLink> reaper, PreparedJob job)
    : pid_(pid), write_timeout_(write_timeout), pidfd_(std::move(pidfd)),
      stdin_(std::move(stdin_write)), reaper_(std::move(reaper)), job_(std::move(job)) {}

PreparedJob PosixChildProcess::take_prepared_job() {
  std::lock_guard lock(mutex_);
  // The exchange hands the job out once; a second call gets an empty PreparedJob.
  return std::exchange(job_, PreparedJob{});
}

Status PosixChildProcess::write_stdin(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (!stdin_.valid()) return fail("The process's standard input is closed.");
  // One deadline covers the whole write, so a child that reads a few bytes at a time still ends it
  // after write_timeout_.
  const auto deadline = std::chrono::steady_clock::now() + write_timeout_;
  while (!bytes.empty()) {
    const ssize_t written = ::write(stdin_.get(), bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) return fail(os_error_text(errno));
    if (auto writable = wait_until_writable(deadline); !writable) {
      // After a timeout the input is closed, so each later write fails at once.
      stdin_ = FileDescriptor();
      return writable;
    }
  }
  return ok();
}

Status PosixChildProcess::wait_until_writable(std::chrono::steady_clock::time_point deadline) {
  while (true) {
    // Rounded up, so 0.4 ms left polls for 1 ms instead of failing early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("The process stopped reading its standard input.");
    pollfd wanted{stdin_.get(), POLLOUT, 0};
    const int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
    if (ready > 0) return ok();
    if (ready < 0 && errno != EINTR) return fail(os_error_text(errno));
  }
}

FileDescriptor PosixChildProcess::duplicate_handle() {
  std::lock_guard lock(mutex_);
  if (!pidfd_.valid()) return FileDescriptor();
  return FileDescriptor(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0));
}

Status PosixChildProcess::kill() {
  std::lock_guard lock(mutex_);
  stdin_ = FileDescriptor();
  if (!pidfd_.valid()) return fail("The process handle was already given up.");
  const long sent = ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
  // Saved before the pidfd is closed, since closing may change errno; the pidfd goes even when the
  // signal failed, so a second kill reports it given up.
  const int error = errno;
  pidfd_ = FileDescriptor();
  if (sent != 0) return fail(os_error_text(error));
  return ok();
}

}  // namespace quenlark::platform
