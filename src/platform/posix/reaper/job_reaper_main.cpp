// The job reaper (job_reaper.h says why there is one; job_reaper_protocol.h how it is started).
// A program of its own rather than a fork of the host: a forked copy would keep the host's whole
// memory alive beside it for the host's life, and make the host copy every page it writes after.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "platform/posix/job_reaper_protocol.h"

namespace {

using namespace quenlark::platform::job_reaper_protocol;

// How long the reaper waits for the killed processes to leave the cgroup before removing it.
constexpr int removal_tries = 100;
constexpr long removal_pause_ns = 10'000'000;

bool read_group(const char* text, pid_t& group) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value <= 0 || value > std::numeric_limits<pid_t>::max())
    return false;
  group = static_cast<pid_t>(value);
  return true;
}

// Blocks until the host writes its word or ends; gives whether it let the job go.
bool host_dismissed() {
  char word = 0;
  ssize_t got;
  do {
    got = ::read(lifeline_descriptor, &word, 1);
  } while (got < 0 && errno == EINTR);
  return got == 1 && word == dismissed;
}

void end_job(pid_t group, const char* cgroup) {
  if (cgroup != nullptr) (void)!::pwrite(kill_switch_descriptor, "1", 1, 0);
  ::kill(-group, SIGKILL);
  if (cgroup == nullptr) return;
  const timespec pause{0, removal_pause_ns};
  for (int tries = 0; tries < removal_tries; ++tries) {
    if (::rmdir(cgroup) == 0 || errno != EBUSY) break;
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  pid_t group = 0;
  if (argc < 2 || argc > 3 || !read_group(argv[1], group)) return 2;
  const char* cgroup = argc == 3 ? argv[2] : nullptr;
  if (::fcntl(lifeline_descriptor, F_GETFD) < 0) return 2;
  if (cgroup != nullptr && ::fcntl(kill_switch_descriptor, F_GETFD) < 0) return 2;

  const pid_t reaper = ::fork();
  if (reaper != 0) return reaper < 0 ? 1 : 0;
  ::setsid();  // a signal to the host's terminal or session must not end the reaper with it
  (void)!::chdir("/");  // nor may the reaper keep the host's working folder in use
  if (!host_dismissed()) end_job(group, cgroup);
  return 0;
}
