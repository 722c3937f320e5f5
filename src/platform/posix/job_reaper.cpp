#include "platform/posix/job_reaper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace quenlark::platform {
namespace {

// How long a reaper waits for the killed processes to leave the cgroup before removing it.
constexpr int kRemovalTries = 100;
constexpr long kRemovalPauseNs = 10'000'000;

// What the host writes to let the reaper go without touching the job.
constexpr char kDismissed = 'd';

// Closes every descriptor but those in `kept` (sorted); the reaper is a copy of the host and
// would otherwise keep the host's pipes, sockets and files open after the host is gone.
void close_all_but(const int* kept, int count) {
  unsigned first = 0;
  for (int i = 0; i <= count; ++i) {
    const unsigned last = i < count ? static_cast<unsigned>(kept[i]) : ~0U;
    if (last > first) {
      if (::syscall(SYS_close_range, first, last - 1, 0) != 0)
        for (unsigned fd = first; fd < last && fd < 65536; ++fd) ::close(static_cast<int>(fd));
    }
    first = last + 1;
  }
}

// Runs in the reaper, a copy of a threaded host: only async-signal-safe calls from here on.
[[noreturn]] void reap_when_host_ends(int lifeline, const ReapedJob& job, const char* cgroup) {
  ::setsid();  // a signal to the host's terminal or session must not end the reaper with it
  int kept[2] = {lifeline, job.kill_switch};
  const int count = job.kill_switch >= 0 ? 2 : 1;
  std::sort(kept, kept + count);
  close_all_but(kept, count);
  sigset_t nothing;
  ::sigemptyset(&nothing);
  ::sigprocmask(SIG_SETMASK, &nothing, nullptr);
  ::prctl(PR_SET_NAME, "quenlark-reaper");

  char word = 0;
  ssize_t got;
  do {
    got = ::read(lifeline, &word, 1);
  } while (got < 0 && errno == EINTR);
  if (got == 1 && word == kDismissed) ::_exit(0);

  // The host is gone without letting the job go.
  if (job.kill_switch >= 0) (void)!::pwrite(job.kill_switch, "1", 1, 0);
  if (job.group > 0) ::kill(-job.group, SIGKILL);
  if (cgroup != nullptr) {
    const timespec pause{0, kRemovalPauseNs};
    for (int tries = 0; tries < kRemovalTries; ++tries) {
      if (::rmdir(cgroup) == 0 || errno != EBUSY) break;
      ::nanosleep(&pause, nullptr);
    }
  }
  ::_exit(0);
}

// A fork that runs no fork handlers: the reaper's side runs only async-signal-safe calls, and a
// handler that waits for a lock some other thread of the host held would wait for ever.
pid_t fork_bare() {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
  return ::_Fork();
#else
  return ::fork();
#endif
}

}  // namespace

Result<JobReaper> JobReaper::start(const ReapedJob& job) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  FileDescriptor watched(ends[0]);
  FileDescriptor lifeline(ends[1]);
  // Prepared before the fork: the reaper allocates nothing.
  const std::string cgroup = job.cgroup ? job.cgroup->string() : std::string();
  const char* cgroup_text = job.cgroup ? cgroup.c_str() : nullptr;

  // Forked twice, so the reaper is no child of the host: the host never has to reap it, and
  // it outlives the host under the system's reaper.
  const pid_t middle = fork_bare();
  if (middle < 0) return fail(os_error_text(errno));
  if (middle == 0) {
    ::close(lifeline.get());
    const pid_t reaper = fork_bare();
    if (reaper == 0) reap_when_host_ends(watched.get(), job, cgroup_text);
    ::_exit(reaper < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("The reaper could not be started.");
  return JobReaper(std::move(lifeline));
}

void JobReaper::dismiss() {
  if (!lifeline_.valid()) return;
  (void)!::write(lifeline_.get(), &kDismissed, 1);
  lifeline_ = FileDescriptor();
}

}  // namespace quenlark::platform
