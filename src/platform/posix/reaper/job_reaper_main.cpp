// The job reaper (job_reaper.h says why there is one; job_reaper_protocol.h what it hears and
// says). A program of its own rather than a fork of the host: a forked copy would keep the host's
// whole memory alive beside it for the host's life, and make the host copy every page it writes.
// It starts the host's child itself, so nothing of the start runs on the host's memory.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/exec_report.h"
#include "platform/posix/job_reaper_protocol.h"

extern char** environ;

namespace {

using namespace quenlark::platform::job_reaper_protocol;
namespace job_reaper_protocol = quenlark::platform::job_reaper_protocol;

// How long the reaper waits for the killed processes to leave the cgroup before removing it.
constexpr int removal_tries = 100;
constexpr long removal_pause_ns = 10'000'000;

// What the child runs, from the reaper's words (job_reaper_protocol.h).
struct ChildStart {
  bool from_descriptor = false;
  // The cgroup the job lives in, when it lives in one.
  std::optional<std::string> cgroup;
  char** words = nullptr;
};

bool descriptor_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

std::optional<ChildStart> read_child_start(int argc, char** argv) {
  if (argc < 4) return std::nullopt;
  const std::string_view from(argv[1]);
  if (from != from_descriptor && from != from_path) return std::nullopt;
  const std::string_view job(argv[2]);
  if (job != job_without_cgroup && !job.starts_with('/')) return std::nullopt;
  ChildStart start{from == from_descriptor, std::nullopt, argv + 3};
  if (job != job_without_cgroup) start.cgroup = std::string(job);
  for (const int given : {control_descriptor, report_descriptor, child_streams, child_streams + 1,
                          child_streams + 2, exec_error_descriptor})
    if (!descriptor_open(given)) return std::nullopt;
  if (start.from_descriptor && !descriptor_open(program_descriptor)) return std::nullopt;
  return start;
}

// Every descriptor above the standard streams closes at the child's exec: the exec error pipe and
// the program file stay open until then, and nothing else of the reaper reaches the child.
int close_above_standard_streams_at_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return 0;
  if (errno != ENOSYS && errno != EINVAL) return errno;
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int highest = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) - 1 : 65535;
  for (int fd = 3; fd <= highest; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return 0;
}

// The kernel's own form of a signal's disposition, as rt_sigaction takes it.
struct KernelDisposition {
  void (*handler)(int) = SIG_DFL;
  unsigned long flags = 0;
  void (*restorer)() = nullptr;
  std::uint64_t mask = 0;
};

// The child begins as a program begins: every signal at its default and let through, whatever
// the reaper (or whoever started it) chose for itself. The system calls themselves, as the C
// library refuses to touch the two signals it keeps for itself (32 and 33), and a start through
// posix_spawn leaves those two ignored, which would last past the child's exec.
void reset_signals() {
  const KernelDisposition standard;
  for (int signal = 1; signal <= 64; ++signal)
    if (signal != SIGKILL && signal != SIGSTOP)
      (void)::syscall(SYS_rt_sigaction, signal, &standard, nullptr, sizeof standard.mask);
  const std::uint64_t nothing = 0;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &nothing, nullptr, sizeof nothing);
}

// The child moves itself: "0" names the writer, so no number is read that could name another.
int enter_cgroup(const char* procs) {
  const int file = ::open(procs, O_WRONLY | O_CLOEXEC);
  if (file < 0) return errno;
  const int error = ::write(file, "0", 1) == 1 ? 0 : errno;
  ::close(file);
  return error;
}

// In the reaper's own fork: the child enters the job's cgroup, leads a session and process group
// of its own, ends with its reaper, and holds its three streams only.
[[noreturn]] void become_child(const ChildStart& start, pid_t reaper, const char* cgroup_procs) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != reaper) ::_exit(127);
  if (cgroup_procs != nullptr)
    if (const int error = enter_cgroup(cgroup_procs); error != 0) {
      quenlark::platform::report_exec_error(exec_error_descriptor, -error);
      ::_exit(127);
    }
  int error = ::setsid() < 0 ? errno : 0;
  reset_signals();
  for (int stream = 0; stream < 3 && error == 0; ++stream)
    if (::dup2(child_streams + stream, stream) < 0) error = errno;
  if (error == 0) error = close_above_standard_streams_at_exec();
  if (error == 0) {
    if (start.from_descriptor)
      ::fexecve(program_descriptor, start.words, environ);
    else
      ::execve(start.words[0], start.words, environ);
    error = errno;
  }
  quenlark::platform::report_exec_error(exec_error_descriptor, error);
  ::_exit(127);
}

// The child's process id with a pidfd of it: the host is not the child's parent, so only a
// descriptor taken while the reaper still holds the child names it for sure.
bool send_child(pid_t pid, int pidfd) {
  ChildMessage sent;
  sent.pid = pid;
#ifdef QUENLARK_JOB_REAPER_ANSWER_CUT
  // A build for the tests of a reaper that sends only the first byte of its answer, and goes on.
  sent.data.iov_len = 1;
#endif
  cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &pidfd, sizeof pidfd);
  ssize_t written;
  do written = ::sendmsg(report_descriptor, &sent.message, MSG_NOSIGNAL);
  while (written < 0 && errno == EINTR);
  return written == static_cast<ssize_t>(sent.data.iov_len);
}

// Starts the child and tells the host; the child's id, or nothing when no child runs.
std::optional<pid_t> start_child(const ChildStart& start) {
  const pid_t reaper = ::getpid();
  // Made before the fork: the child runs only what is safe between fork and exec.
  const std::string cgroup_procs = start.cgroup ? *start.cgroup + "/cgroup.procs" : std::string();
#ifdef QUENLARK_JOB_REAPER_FORK_REFUSED
  // A build for the tests of a reaper that the system lets start no process.
  errno = EAGAIN;
  const pid_t child = -1;
#else
  const pid_t child = ::fork();
#endif
  if (child < 0) {
    quenlark::platform::report_exec_error(exec_error_descriptor, errno);
    return std::nullopt;
  }
  if (child == 0) become_child(start, reaper, start.cgroup ? cgroup_procs.c_str() : nullptr);
  ::close_range(child_streams, first_free_descriptor - 1, 0);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  const bool told = pidfd >= 0 && send_child(child, pidfd);
  if (pidfd >= 0) ::close(pidfd);
  if (told) return child;
  // The child never runs without the host knowing it.
  ::kill(child, SIGKILL);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

std::optional<pid_t> read_pid(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value <= 0 || value > std::numeric_limits<pid_t>::max())
    return std::nullopt;
  return static_cast<pid_t>(value);
}

// The parent of `pid` as /proc tells it; nothing once the process is gone.
std::optional<pid_t> parent_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  text[got] = '\0';
  // The name in parentheses may hold anything, so the fields are read after its last ')'.
  const char* after_name = std::strrchr(text, ')');
  char state = 0;
  int parent = 0;
  if (after_name == nullptr || std::sscanf(after_name + 1, " %c %d", &state, &parent) != 2) return std::nullopt;
  return static_cast<pid_t>(parent);
}

// The processes whose parent this reaper is: the child and every orphan of the job it adopted.
std::vector<pid_t> own_children() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return children;
  while (const dirent* entry = ::readdir(processes)) {
    const auto pid = read_pid(entry->d_name);
    if (pid && parent_of(*pid) == self) children.push_back(*pid);
  }
  ::closedir(processes);
  return children;
}

class Reaper {
 public:
  Reaper(pid_t child, std::optional<std::string> cgroup) : child_(child), cgroup_(std::move(cgroup)) {}

  bool child_ended() const { return child_reaped_; }

  // Reaps whatever has ended; gives whether any process of the job is left.
  bool collect_ended() {
    while (true) {
      int status = 0;
      const pid_t ended = ::waitpid(-1, &status, WNOHANG);
      if (ended > 0) {
        note_ended(ended, status);
        continue;
      }
      if (ended < 0 && errno == EINTR) continue;
      return ended == 0;
    }
  }

  // Every process of the job is a descendant of this reaper, and every one whose parent ends
  // becomes its child: killing its children until none is left ends them all, also those that
  // left the child's process group and session.
  void end_every_process() {
    if (cgroup_) {
      const int kill_switch = ::open((*cgroup_ + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
      if (kill_switch >= 0) {
        (void)!::write(kill_switch, "1", 1);
        ::close(kill_switch);
      }
    }
    // The group's id is the child's own, so it names no other group until the child is reaped.
    if (!child_reaped_) ::kill(-child_, SIGKILL);
    while (true) {
      for (const pid_t pid : own_children()) ::kill(pid, SIGKILL);
      int status = 0;
      const pid_t ended = ::waitpid(-1, &status, 0);
      if (ended > 0) {
        note_ended(ended, status);
        continue;
      }
      if (errno != EINTR) return;
    }
  }

  void remove_cgroup() {
    if (!cgroup_) return;
    const timespec pause{0, removal_pause_ns};
    for (int tries = 0; tries < removal_tries; ++tries) {
      if (::rmdir(cgroup_->c_str()) == 0 || errno != EBUSY) return;
      ::nanosleep(&pause, nullptr);
    }
  }

 private:
  void note_ended(pid_t ended, int status) {
    if (ended != child_) return;
    child_reaped_ = true;
    ExitReport report;
    if (WIFSIGNALED(status))
      report.signal = WTERMSIG(status);
    else
      report.exit_code = WEXITSTATUS(status);
    (void)::send(report_descriptor, &report, sizeof report, MSG_NOSIGNAL);
  }

  const pid_t child_;
  bool child_reaped_ = false;
  const std::optional<std::string> cgroup_;
};

enum class Heard { nothing, end_job, host_gone };

// What the host has written on the control socket since it was last read.
Heard read_control() {
  char buffer[4096];
  const ssize_t got = ::read(control_descriptor, buffer, sizeof buffer);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return Heard::nothing;
  if (got <= 0) return Heard::host_gone;
  return std::string_view(buffer, static_cast<std::size_t>(got)).find(end_job) != std::string_view::npos
             ? Heard::end_job
             : Heard::nothing;
}

// The reaper's parent: a child subreaper too, which holds nothing of the job's but the reaper.
// Whatever ends the reaper (kill -9 included) makes every process that it held, and every one
// whose parent ends after it, a child of the guard, which ends each one it so adopts until none is
// left; it signals only its own children, which it holds unreaped. The reaper ends the job when
// its guard ends, as when the host does.
[[noreturn]] void guard_the_reaper(pid_t reaper) {
  // The control socket above all: the reaper hears the host's end only once no copy of it is open.
  for (int given = 3; given < first_free_descriptor; ++given) ::close(given);
  bool reaper_ended = false;
  while (true) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) ::_exit(0);
    reaper_ended = reaper_ended || ended == reaper;
    if (reaper_ended)
      for (const pid_t adopted : own_children()) ::kill(adopted, SIGKILL);
  }
}

// The reaper proper, in the guard's fork: starts the child and holds the job.
int run_reaper(const ChildStart& start, pid_t guard) {
  // Told to end, the reaper ends the job first: left alone, the job would outlive it. Blocked
  // before the child starts, so that no such signal ends the reaper with the child running.
  sigset_t watched;
  ::sigemptyset(&watched);
  for (const int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&watched, signal);
  ::sigprocmask(SIG_BLOCK, &watched, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != guard) return 1;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const auto child = start_child(start);
  if (!child) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  Reaper reaper(*child, start.cgroup);
  const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) {
    reaper.end_every_process();
    return 1;
  }

  // The child may have ended before this program ran.
  bool job_left = reaper.collect_ended();
  while (!reaper.child_ended() || job_left) {
    pollfd events[2] = {{control_descriptor, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(events, 2, -1) < 0) continue;
    if (events[1].revents != 0) {
      bool told_to_end = false;
      signalfd_siginfo received{};
      while (::read(signals, &received, sizeof received) == static_cast<ssize_t>(sizeof received))
        told_to_end = told_to_end || received.ssi_signo != SIGCHLD;
      job_left = reaper.collect_ended();
      if (told_to_end) {
        reaper.end_every_process();
        reaper.remove_cgroup();
        return 0;
      }
    }
    if (events[0].revents == 0) continue;
    switch (read_control()) {
      case Heard::nothing:
        break;
      case Heard::end_job:
        reaper.end_every_process();
        job_left = false;
        break;
      case Heard::host_gone:
        reaper.end_every_process();
        reaper.remove_cgroup();
        return 0;
    }
  }
  return 0;
}

// The `keep` run: waits for the host's end, then ends the job it was started in, itself included.
int keep_job_until_host_ends() {
  if (!descriptor_open(control_descriptor) || !descriptor_open(kept_job_descriptor)) return 2;
  const pid_t staying = ::fork();
  if (staying < 0) return 1;
  if (staying > 0) ::_exit(0);
  char buffer[64];
  while (true) {
    const ssize_t got = ::read(control_descriptor, buffer, sizeof buffer);
    if (got > 0 || (got < 0 && errno == EINTR)) continue;
    break;
  }
  const int kill_switch = ::openat(kept_job_descriptor, "cgroup.kill", O_WRONLY | O_CLOEXEC);
  if (kill_switch < 0) return 1;
  (void)!::write(kill_switch, "1", 1);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef QUENLARK_JOB_REAPER_HELD_AT_START
  // A build for the tests that end the reaper at its earliest moment.
  ::raise(SIGSTOP);
#endif
  if (argc == 2 && std::string_view(argv[1]) == keep_job) return keep_job_until_host_ends();
  const auto start = read_child_start(argc, argv);
  if (!start) return 2;
  // The first process leaves at once, so the guard that stays is adopted by the system.
  const pid_t staying = ::fork();
  if (staying < 0) return 1;
  if (staying > 0) ::_exit(0);
  ::setsid();  // a signal to the host's terminal or session must not end the reaper with it
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t guard = ::getpid();
  const pid_t reaper = ::fork();
  if (reaper < 0) {
    quenlark::platform::report_exec_error(exec_error_descriptor, errno);
    return 1;
  }
  if (reaper == 0) return run_reaper(*start, guard);
  guard_the_reaper(reaper);
}
