#include "platform/posix/job_reaper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "platform/posix/vfork_start.h"

namespace quenlark::platform {
namespace {

namespace protocol = job_reaper_protocol;

constexpr const char* kNotStarted = "The reaper could not be started.";
// Above the descriptors the reaper is given, so that placing one cannot overwrite the other.
constexpr int kStagingFloor = 10;

// What the starter, the reaper and the child need, all of it prepared before the start: each
// runs on the host's memory until its exec (vfork_start.h).
struct ReaperStart {
  const char* program = nullptr;
  int control = -1;  // the reaper's ends
  int reports = -1;
  char child_text[16] = {};
  char* arguments[3] = {};
  const ChildBody* body = nullptr;
  VforkStack reaper_stack;
  VforkStack child_stack;
  pid_t reaper = -1;  // the child's parent, once the reaper runs
};

void write_decimal(pid_t value, char* text) {
  char digits[16];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = 0; i < count; ++i) text[i] = digits[count - 1 - i];
  text[count] = '\0';
}

// The child's process id with a pidfd of it, from the reaper to the host: the host is not the
// child's parent, so only a descriptor taken while the reaper still holds the child names it
// for sure.
struct ChildMessage {
  pid_t pid = -1;
  iovec data{&pid, sizeof pid};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};

  ChildMessage() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  ChildMessage(const ChildMessage&) = delete;
  ChildMessage& operator=(const ChildMessage&) = delete;
};

bool send_child(int socket, pid_t pid, int pidfd) {
  ChildMessage sent;
  sent.pid = pid;
  cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &pidfd, sizeof pidfd);
  ssize_t written;
  do written = ::sendmsg(socket, &sent.message, MSG_NOSIGNAL);
  while (written < 0 && errno == EINTR);
  return written == static_cast<ssize_t>(sizeof pid);
}

struct ReceivedChild {
  pid_t pid = -1;
  FileDescriptor pidfd;
};

std::optional<ReceivedChild> receive_child(int socket) {
  ChildMessage received;
  ssize_t got;
  do got = ::recvmsg(socket, &received.message, MSG_CMSG_CLOEXEC);
  while (got < 0 && errno == EINTR);
  const cmsghdr* header = got > 0 ? CMSG_FIRSTHDR(&received.message) : nullptr;
  if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(sizeof(int)))
    return std::nullopt;
  int descriptor = -1;
  std::memcpy(&descriptor, CMSG_DATA(header), sizeof descriptor);
  FileDescriptor pidfd(descriptor);
  if (got != static_cast<ssize_t>(sizeof received.pid) || received.pid <= 0) return std::nullopt;
  return ReceivedChild{received.pid, std::move(pidfd)};
}

int child_entry(void* argument) {
  const auto& start = *static_cast<const ReaperStart*>(argument);
  (*start.body)(start.reaper);
  ::_exit(127);
}

[[noreturn]] void become_reaper(ReaperStart& start) {
  restore_default_signal_handlers();
  ::setsid();  // a signal to the host's terminal or session must not end the reaper with it
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  start.reaper = ::getpid();
  const pid_t child = start_sharing_memory(child_entry, &start, start.child_stack);
  if (child < 0) ::_exit(1);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  const int control = ::fcntl(start.control, F_DUPFD_CLOEXEC, kStagingFloor);
  const int reports = ::fcntl(start.reports, F_DUPFD_CLOEXEC, kStagingFloor);
  if (pidfd >= 0 && send_child(start.reports, child, pidfd) && control >= 0 && reports >= 0 &&
      ::dup2(control, protocol::control_descriptor) >= 0 && ::dup2(reports, protocol::report_descriptor) >= 0) {
    ::close_range(protocol::report_descriptor + 1, ~0U, 0);
    write_decimal(child, start.child_text);
    sigset_t nothing;
    ::sigemptyset(&nothing);
    ::sigprocmask(SIG_SETMASK, &nothing, nullptr);
    char* no_environment[] = {nullptr};
    ::execve(start.program, start.arguments, no_environment);
  }
  // The child never runs without its reaper.
  ::kill(child, SIGKILL);
  ::_exit(127);
}

int reaper_entry(void* argument) { become_reaper(*static_cast<ReaperStart*>(argument)); }

// The starter ends as soon as the reaper has run its exec, so the reaper is adopted by the system
// and the host has no reaper of its own to wait for.
int starter_entry(void* argument) {
  auto& start = *static_cast<ReaperStart*>(argument);
  const pid_t reaper = start_sharing_memory(reaper_entry, &start, start.reaper_stack);
  ::_exit(reaper < 0 ? 1 : 0);
}

}  // namespace

Status JobReaperLink::tell(std::string_view words) {
  std::lock_guard lock(mutex_);
  return write_all(control_.get(), words);
}

Status JobReaperLink::name_cgroup(const std::filesystem::path& cgroup) {
  return tell(std::string(1, protocol::cgroup_named) + cgroup.string() + "\n");
}

Status JobReaperLink::end_job() { return tell(std::string_view(&protocol::end_job, 1)); }

Result<ReapedChild> start_under_reaper(const std::filesystem::path& program, const ChildBody& body) {
  int control_ends[2];
  if (::pipe2(control_ends, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  FileDescriptor control_read(control_ends[0]);
  FileDescriptor control_write(control_ends[1]);
  int report_ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, report_ends) != 0) return fail(os_error_text(errno));
  FileDescriptor reports_host(report_ends[0]);
  FileDescriptor reports_reaper(report_ends[1]);

  std::string program_text = program.string();
  ReaperStart start;
  start.program = program_text.c_str();
  start.control = control_read.get();
  start.reports = reports_reaper.get();
  start.arguments[0] = program_text.data();
  start.arguments[1] = start.child_text;
  start.body = &body;

  VforkStack starter_stack;
  const pid_t starter = start_sharing_memory(starter_entry, &start, starter_stack);
  if (starter < 0) return fail(os_error_text(errno));
  int status = 0;
  while (::waitpid(starter, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(kNotStarted);
  control_read = FileDescriptor();
  reports_reaper = FileDescriptor();

  auto child = receive_child(reports_host.get());
  if (!child) return fail(kNotStarted);
  return ReapedChild{child->pid, std::move(child->pidfd), std::move(reports_host),
                     std::make_shared<JobReaperLink>(std::move(control_write))};
}

Result<job_reaper_protocol::ExitReport> read_exit_report(int exit_reports) {
  protocol::ExitReport report;
  ssize_t got;
  do got = ::recv(exit_reports, &report, sizeof report, 0);
  while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof report)) return fail("its reaper ended without telling how it ended");
  return report;
}

std::filesystem::path installed_job_reaper() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  // Without its own path the host names no reaper, and every job it contains is refused.
  if (error) return {};
  return program.parent_path() / protocol::program_name;
}

}  // namespace quenlark::platform
