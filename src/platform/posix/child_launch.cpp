#include "platform/posix/child_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/exec_report.h"
#include "platform/posix/fresh_spawn.h"
#include "platform/posix/job_reaper.h"

extern char** environ;

namespace quenlark::platform {
namespace {

struct Pipe {
  FileDescriptor read;
  FileDescriptor write;
};

Result<Pipe> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  return Pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

// The host's environment with the added variables, each replacing one of the same name.
std::vector<std::string> child_environment(const SpawnRequest& request) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : request.environment)
      replaced = replaced || (text.size() > name.size() && text.substr(0, name.size()) == name &&
                              text[name.size()] == '=');
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : request.environment) entries.push_back(name + "=" + value);
  return entries;
}

Status make_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(os_error_text(errno));
  return ok();
}

// A script run from a close-on-exec descriptor starts its interpreter, which then finds the
// script's path (/dev/fd/N) closed and ends at once; refused before the attempt, it fails with
// its reason instead.
Status refuse_script(const FileDescriptor& program_file) {
  char start[2] = {};
  ssize_t got;
  do {
    got = ::pread(program_file.get(), start, sizeof start, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(os_error_text(errno));
  if (got == static_cast<ssize_t>(sizeof start) && start[0] == '#' && start[1] == '!')
    return fail(script_program_text);
  return ok();
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The host's own descriptor of the program file, as the child's exec finds it: the child holds
// none of the host's descriptors, but the host keeps this one open until the exec is done.
std::string host_descriptor_path(const FileDescriptor& program_file) {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(program_file.get());
}

// A child whose parent is the host is waited for through its pidfd.
Status watch_own_child(LaunchedChild& child) {
  child.pidfd = FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  if (child.pidfd.valid()) child.end.pidfd = FileDescriptor(::fcntl(child.pidfd.get(), F_DUPFD_CLOEXEC, 0));
  if (!child.end.pidfd.valid()) return fail(os_error_text(errno));
  return ok();
}

// A reaped child is its reaper's to wait for.
void end_launched(LaunchedChild& child) {
  if (child.reaper) {
    ::syscall(SYS_pidfd_send_signal, child.pidfd.get(), SIGKILL, nullptr, 0);
    return;
  }
  ::kill(child.pid, SIGKILL);
  reap(child.pid);
}

// What a reaper that could not fork its child wrote on the exec error pipe; 0 when it wrote
// nothing (a reaper that still runs, stuck, holds the pipe open: it is not waited for).
int exec_error_already_told(int report) {
  pollfd told{report, POLLIN, 0};
  if (::poll(&told, 1, 0) != 1) return 0;
  return read_exec_error(report);
}

SpawnFailure failure(std::string sentence) { return SpawnFailure{std::move(sentence), std::nullopt}; }

// How the reaper's child ended its start: 0 once its exec succeeded, its errno when the exec
// failed, the negated errno when it could not enter its cgroup; nothing when it said nothing by
// the deadline (held still before its exec, say).
std::optional<int> child_start_outcome(int report, std::chrono::steady_clock::time_point deadline) {
  pollfd told{report, POLLIN, 0};
  int ready;
  do ready = ::poll(&told, 1, milliseconds_left(deadline));
  while (ready < 0 && errno == EINTR);
  if (ready <= 0) return std::nullopt;
  return read_exec_error(report);
}

}  // namespace

tl::expected<LaunchedChild, SpawnFailure> launch_child(const SpawnRequest& request, const ReaperStart& reaper) {
  const auto deadline = std::chrono::steady_clock::now() + reaper.answer_wait;
  if (request.program_file)
    if (auto program = refuse_script(*request.program_file); !program) return tl::unexpected(failure(program.error()));
  auto input = make_pipe();
  auto output = make_pipe();
  auto errors = make_pipe();
  auto report = make_pipe();
  for (const auto* made : {&input, &output, &errors, &report})
    if (!*made) return tl::unexpected(failure(made->error()));
  const int streams[3] = {input->read.get(), output->write.get(), errors->write.get()};
  const auto drop_child_ends = [&] {
    input->read = FileDescriptor();
    output->write = FileDescriptor();
    errors->write = FileDescriptor();
    report->write = FileDescriptor();
  };

  LaunchedChild child;
  if (reaper.program.empty()) {
    std::vector<std::string> words{request.program.string()};
    words.insert(words.end(), request.arguments.begin(), request.arguments.end());
    std::vector<std::string> variables = child_environment(request);
    auto arguments = exec_list(words);
    auto environment = exec_list(variables);
    const std::string program =
        request.program_file ? host_descriptor_path(*request.program_file) : request.program.string();
    FreshSpawn start(3);
    for (int stream = 0; stream < 3; ++stream)
      if (const int error = start.place(streams[stream], stream); error != 0)
        return tl::unexpected(failure(os_error_text(error)));
    auto started = start.start(program.c_str(), arguments.data(), environment.data());
    drop_child_ends();
    if (!started) return tl::unexpected(failure(os_error_text(started.error())));
    child.pid = *started;
    if (auto watched = watch_own_child(child); !watched) {
      end_launched(child);
      return tl::unexpected(failure(watched.error()));
    }
  } else {
    ReapedStart start{request.program.string(), request.arguments, child_environment(request),
                      request.program_file ? request.program_file->get() : -1,
                      {streams[0], streams[1], streams[2]}, report->write.get(), reaper.cgroup};
    auto reaped = start_under_reaper(reaper.program, start, deadline);
    drop_child_ends();
    if (!reaped) {
      // A reaper that could not fork its child says why before it ends.
      auto fault = std::move(reaped.error());
      if (const int error = exec_error_already_told(report->read.get()); error != 0) fault.os_error = error;
      return tl::unexpected(SpawnFailure{kBoundaryNotSecured, std::move(fault)});
    }
    child.pid = reaped->pid;
    child.pidfd = std::move(reaped->pidfd);
    child.end.pidfd = FileDescriptor(::fcntl(child.pidfd.get(), F_DUPFD_CLOEXEC, 0));
    child.end.reaper_reports = std::move(reaped->exit_reports);
    child.reaper = std::move(reaped->reaper);
    if (!child.end.pidfd.valid()) {
      end_launched(child);
      return tl::unexpected(failure(os_error_text(errno)));
    }
    const auto outcome = child_start_outcome(report->read.get(), deadline);
    if (!outcome || *outcome < 0) {
      end_launched(child);
      if (!outcome)
        return tl::unexpected(SpawnFailure{kBoundaryNotSecured, ContainmentFault{"job_reaper", "no_answer", {}, {}, {}}});
      return tl::unexpected(SpawnFailure{kProcessNotContained, ContainmentFault{"cgroup", "not_entered", -*outcome, {}, {}}});
    }
    if (*outcome != 0) return tl::unexpected(failure(os_error_text(*outcome)));
  }

  child.stdin_write = std::move(input->write);
  child.stdout_read = std::move(output->read);
  child.stderr_read = std::move(errors->read);
  for (const auto* end : {&child.stdin_write, &child.stdout_read, &child.stderr_read})
    if (auto made = make_non_blocking(end->get()); !made) {
      end_launched(child);
      return tl::unexpected(failure(made.error()));
    }
  return child;
}

}  // namespace quenlark::platform
