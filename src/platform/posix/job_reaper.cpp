/*
 * Starts the job reaper as a separate program through FreshSpawn, giving it descriptors at the
 * fixed numbers job_reaper_protocol names and its orders as argument words. A start has a fixed
 * order: place every descriptor, spawn, drop the host's copies of the reaper's socket ends, wait
 * for the reaper's first process to exit 0, then read the child's pid and pidfd from the report
 * socket. keep_until_this_host_ends takes the same route, but it deliberately leaves its control
 * socket and job hold open for the rest of the host's life. Each wait is bounded by the caller's
 * deadline.
 */
#include "platform/posix/job_reaper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "platform/posix/fresh_spawn.h"

namespace quenlark::platform {
namespace {

namespace protocol = job_reaper_protocol;

// Only the kind, reason and errno are filled here; wait_for_first_process adds the signal or exit
// code itself.
ContainmentFault reaper_fault(std::string reason, std::optional<int> os_error = std::nullopt) {
  return ContainmentFault{"job_reaper", std::move(reason), os_error, std::nullopt, std::nullopt};
}

// Whether `fd` has something to read (or has closed) by `deadline`.
bool ready_by(int fd, std::chrono::steady_clock::time_point deadline) {
  // milliseconds_left is recomputed from the deadline on every pass, so an EINTR retry never
  // extends the wait, and a deadline already past gives a zero-timeout poll.
  while (true) {
    pollfd wanted{fd, POLLIN, 0};
    const int ready = ::poll(&wanted, 1, milliseconds_left(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

struct ReceivedChild {
  pid_t pid = -1;
  FileDescriptor pidfd;
};

// The child the reaper started, or why none came: the reaper ended first, or said nothing in time.
tl::expected<ReceivedChild, ContainmentFault> receive_child(int socket, std::chrono::steady_clock::time_point deadline) {
  // got is 0 when the reaper closed its end without sending, which leaves no header and reads as
  // ended_before_its_child. MSG_DONTWAIT holds because ready_by already reported the socket
  // readable, and MSG_CMSG_CLOEXEC keeps the pidfd out of later spawns.
  if (!ready_by(socket, deadline)) return tl::unexpected(reaper_fault("no_answer"));
  protocol::ChildMessage received;
  ssize_t got;
  do got = ::recvmsg(socket, &received.message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  while (got < 0 && errno == EINTR);
  const cmsghdr* header = got > 0 ? CMSG_FIRSTHDR(&received.message) : nullptr;
  if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(sizeof(int)))
    return tl::unexpected(reaper_fault("ended_before_its_child"));
  int descriptor = -1;
  std::memcpy(&descriptor, CMSG_DATA(header), sizeof descriptor);
  // The pidfd is wrapped before the length check, so a cut answer still closes it.
  FileDescriptor pidfd(descriptor);
  // The whole answer comes as one message, so a part of it is all that ever comes.
  if (got != static_cast<ssize_t>(sizeof received.pid)) return tl::unexpected(reaper_fault("cut_answer"));
  if (received.pid <= 0) return tl::unexpected(reaper_fault("ended_before_its_child"));
  return ReceivedChild{received.pid, std::move(pidfd)};
}

ContainmentFault fault_of_spawn(int error) {
  switch (error) {
    case ENOENT: return reaper_fault("missing", error);
    case EACCES: return reaper_fault("not_executable", error);
    case ENOEXEC: return reaper_fault("not_a_program", error);
    default: return reaper_fault("not_started", error);
  }
}

// The reaper's first process ends at once, with 0, once the one that stays runs. One held still
// (stopped, say) past the deadline is ended: it is the host's child, not yet reaped.
std::optional<ContainmentFault> wait_for_first_process(pid_t first, std::chrono::steady_clock::time_point deadline) {
  // If pidfd_open fails, in_time stays true and waitpid below waits with no deadline at all.
  const FileDescriptor watched(static_cast<int>(::syscall(SYS_pidfd_open, first, 0)));
  const bool in_time = !watched.valid() || ready_by(watched.get(), deadline);
  // A process killed here is still reaped by the waitpid below, so no zombie is left behind.
  if (!in_time) ::kill(first, SIGKILL);
  int status = 0;
  while (::waitpid(first, &status, 0) < 0)
    if (errno != EINTR) return reaper_fault("not_waited", errno);
  if (!in_time) return reaper_fault("no_answer");
  // Only a normal exit with status 0 counts as the reaper running.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  auto fault = reaper_fault("ended_at_start");
  if (WIFSIGNALED(status))
    fault.signal = WTERMSIG(status);
  else
    fault.exit_code = WEXITSTATUS(status);
  return fault;
}

}  // namespace

Status JobReaperLink::tell(std::string_view words) { return write_all(control_.get(), words); }

// The link is shared through a shared_ptr, so the mutex keeps writes from two threads from
// interleaving on the stream socket.
Status JobReaperLink::end_job() {
  std::lock_guard lock(mutex_);
  return tell(std::string_view(&protocol::end_job, 1));
}

std::optional<ContainmentFault> reaper_fault_before_start(const std::filesystem::path& program) {
  if (program.empty()) return reaper_fault("missing");
  struct stat status {};
  if (::stat(program.c_str(), &status) != 0) return reaper_fault(errno == ENOENT ? "missing" : "not_found", errno);
  if (!S_ISREG(status.st_mode)) return reaper_fault("not_a_file");
  if (::access(program.c_str(), X_OK) != 0) return reaper_fault("not_executable", errno);
  // The reaper is a compiled program; anything else beside the host is not the reaper.
  auto file = open_file(program, O_RDONLY);
  if (!file) return reaper_fault("not_readable");
  std::array<char, 4> start{};
  ssize_t got;
  do got = ::pread(file->get(), start.data(), start.size(), 0);
  while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(start.size()) || std::memcmp(start.data(), "\x7f" "ELF", start.size()) != 0)
    return reaper_fault("not_a_program");
  return std::nullopt;
}

int milliseconds_left(std::chrono::steady_clock::time_point deadline) {
  // Rounded up, so 2.4 ms left gives 3 and poll does not wake early; clamped to 0 through INT_MAX,
  // which poll accepts.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, std::numeric_limits<int>::max()));
}

tl::expected<ReapedChild, ContainmentFault> start_under_reaper(const std::filesystem::path& program,
                                                               const ReapedStart& start,
                                                               std::chrono::steady_clock::time_point deadline) {
  const auto failed = [](int error) { return tl::unexpected(reaper_fault("not_started", error)); };
  int control_ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control_ends) != 0) return failed(errno);
  FileDescriptor control_host(control_ends[0]);
  FileDescriptor control_reaper(control_ends[1]);
  int report_ends[2];
  // The reports socket is SOCK_SEQPACKET, which keeps message boundaries: receive_child and
  // read_exit_report each read one whole message per call.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, report_ends) != 0) return failed(errno);
  FileDescriptor reports_host(report_ends[0]);
  FileDescriptor reports_reaper(report_ends[1]);

  FreshSpawn reaper(protocol::first_free_descriptor);
  std::vector<std::pair<int, int>> places{{control_reaper.get(), protocol::control_descriptor},
                                          {reports_reaper.get(), protocol::report_descriptor},
                                          {start.exec_error, protocol::exec_error_descriptor}};
  // The child's three streams land at child_streams, child_streams + 1 and child_streams + 2.
  for (int stream = 0; stream < 3; ++stream) places.emplace_back(start.streams[stream], protocol::child_streams + stream);
  if (start.program_file >= 0) places.emplace_back(start.program_file, protocol::program_descriptor);
  for (const auto& [source, target] : places)
    if (const int error = reaper.place(source, target); error != 0) return failed(error);

  // The word order is what the reaper parses: its own path, where the program comes from, the
  // cgroup or the no-cgroup word, the child's first word, then its arguments.
  std::vector<std::string> words{program.string(),
                                 start.program_file >= 0 ? protocol::from_descriptor : protocol::from_path,
                                 start.cgroup ? start.cgroup->string() : protocol::job_without_cgroup,
                                 start.program};
  words.insert(words.end(), start.arguments.begin(), start.arguments.end());
  // This copies the environment because exec_list takes its texts by non-const reference, and both
  // word lists must outlive reaper.start.
  std::vector<std::string> environment = start.environment;
  auto arguments = exec_list(words);
  auto variables = exec_list(environment);
  const auto first = reaper.start(program.c_str(), arguments.data(), variables.data());
  if (!first) return tl::unexpected(fault_of_spawn(first.error()));
  // Once the host holds no end of the reaper's sockets, the reaper's exit closes them for the
  // host, so receive_child sees 0 bytes instead of waiting for the deadline.
  control_reaper = FileDescriptor();
  reports_reaper = FileDescriptor();
  // The first process's exit is awaited before the child message is read, and it is reaped even
  // when that read would fail.
  if (auto fault = wait_for_first_process(*first, deadline)) return tl::unexpected(std::move(*fault));

  auto child = receive_child(reports_host.get(), deadline);
  if (!child) return tl::unexpected(std::move(child.error()));
  // The control end now lives only in the shared link; dropping the last copy tells the reaper to
  // end the job.
  return ReapedChild{child->pid, std::move(child->pidfd), std::move(reports_host),
                     std::make_shared<JobReaperLink>(std::move(control_host))};
}

std::optional<ContainmentFault> keep_until_this_host_ends(const std::filesystem::path& program, AdoptedJob job,
                                                          std::chrono::steady_clock::time_point deadline) {
  // Left open on purpose: only the end of the host's process closes them (job_reaper.h says why).
  const int held = job.held.release();
  int control_ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control_ends) != 0)
    return reaper_fault("not_started", errno);
  FileDescriptor control_host(control_ends[0]);
  const FileDescriptor control_reaper(control_ends[1]);
  // The keeping reaper gets /dev/null as all three standard streams, plus only its control end and
  // the job hold.
  const auto nothing = open_file("/dev/null", O_RDWR);
  if (!nothing) return reaper_fault("not_started");

  FreshSpawn reaper(protocol::first_free_descriptor);
  const std::pair<int, int> places[] = {{nothing->get(), STDIN_FILENO},
                                        {nothing->get(), STDOUT_FILENO},
                                        {nothing->get(), STDERR_FILENO},
                                        {control_reaper.get(), protocol::control_descriptor},
                                        {held, protocol::kept_job_descriptor}};
  for (const auto& [source, target] : places)
    if (const int error = reaper.place(source, target); error != 0) return reaper_fault("not_started", error);
  std::vector<std::string> words{program.string(), protocol::keep_job};
  // An empty list still gives exec_list's single terminating null, so the reaper starts with no
  // environment at all.
  std::vector<std::string> environment;
  auto arguments = exec_list(words);
  auto variables = exec_list(environment);
  const auto first = reaper.start(program.c_str(), arguments.data(), variables.data());
  if (!first) return fault_of_spawn(first.error());
  (void)control_host.release();
  return wait_for_first_process(*first, deadline);
}

Result<job_reaper_protocol::ExitReport> read_exit_report(int exit_reports) {
  protocol::ExitReport report;
  ssize_t got;
  // A recv that returns 0 (reaper closed) or a short message fails the size check below and is
  // reported as an error.
  do got = ::recv(exit_reports, &report, sizeof report, 0);
  while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof report)) return fail("its reaper ended without telling how it ended");
  return report;
}

std::filesystem::path installed_job_reaper() {
  std::error_code error;
  // The reaper is found beside the host's own executable, as /proc/self/exe names it.
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  // Without its own path the host names no reaper, and every job it contains is refused.
  if (error) return {};
  return program.parent_path() / protocol::program_name;
}

}  // namespace quenlark::platform
