#include "platform/posix/child_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/exec_report.h"
#include "platform/posix/job_reaper.h"
#include "platform/posix/vfork_start.h"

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

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

Status make_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(os_error_text(errno));
  return ok();
}

// What the child needs, all of it prepared before the start: the child runs in the host's memory
// until its exec, so it may make only async-signal-safe calls and must not allocate.
struct ChildStart {
  pid_t parent;
  const int* streams;
  int error_report;
  const char* program;
  int program_file;
  char* const* arguments;
  char* const* environment;
};

// With `program_file` the exec runs that open file (it is a binary, as a script run from a
// close-on-exec descriptor could not find itself).
[[noreturn]] void become_child(const ChildStart& start) {
  const int* streams = start.streams;
  int program_file = start.program_file;
  int error = 0;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != start.parent) ::_exit(127);
  restore_default_signal_handlers();
  if (::setsid() < 0) error = errno;
  sigset_t nothing;
  ::sigemptyset(&nothing);
  ::sigprocmask(SIG_SETMASK, &nothing, nullptr);
  // Lifted above the standard descriptors first, so no stream overwrites another's source.
  int lifted[3];
  for (int i = 0; i < 3 && error == 0; ++i) {
    lifted[i] = ::fcntl(streams[i], F_DUPFD_CLOEXEC, 3);
    if (lifted[i] < 0) error = errno;
  }
  if (program_file >= 0 && error == 0) {
    program_file = ::fcntl(program_file, F_DUPFD_CLOEXEC, 3);
    if (program_file < 0) error = errno;
  }
  for (int i = 0; i < 3 && error == 0; ++i)
    if (::dup2(lifted[i], i) < 0) error = errno;
  if (error == 0) {
    if (program_file >= 0)
      ::fexecve(program_file, start.arguments, start.environment);
    else
      ::execve(start.program, start.arguments, start.environment);
    error = errno;
  }
  report_exec_error(start.error_report, error);
  ::_exit(127);
}

int child_entry(void* start) { become_child(*static_cast<const ChildStart*>(start)); }

pid_t start_child(const ChildStart& start) {
  VforkStack stack;
  return start_sharing_memory(child_entry, const_cast<ChildStart*>(&start), stack);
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

// A child whose parent is the host is waited for through its pidfd.
Status watch_own_child(LaunchedChild& child) {
  child.pidfd = FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  if (child.pidfd.valid()) child.end.fd = FileDescriptor(::fcntl(child.pidfd.get(), F_DUPFD_CLOEXEC, 0));
  if (!child.end.fd.valid()) return fail(os_error_text(errno));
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

}  // namespace

Result<LaunchedChild> launch_child(const SpawnRequest& request, const std::filesystem::path& reaper) {
  if (request.program_file)
    if (auto program = refuse_script(*request.program_file); !program) return fail(program.error());
  auto input = make_pipe();
  auto output = make_pipe();
  auto errors = make_pipe();
  auto report = make_pipe();
  for (const auto* made : {&input, &output, &errors, &report})
    if (!*made) return fail(made->error());

  std::string program = request.program.string();
  std::vector<std::string> argument_texts{program};
  argument_texts.insert(argument_texts.end(), request.arguments.begin(), request.arguments.end());
  std::vector<std::string> environment_texts = child_environment(request);
  std::vector<char*> arguments = pointers_to(argument_texts);
  std::vector<char*> environment = pointers_to(environment_texts);
  const int streams[3] = {input->read.get(), output->write.get(), errors->write.get()};
  const auto start_for = [&](pid_t parent) {
    return ChildStart{parent, streams, report->write.get(), program.c_str(),
                      request.program_file ? request.program_file->get() : -1, arguments.data(),
                      environment.data()};
  };

  LaunchedChild child;
  if (reaper.empty()) {
    child.pid = start_child(start_for(::getpid()));
    if (child.pid < 0) return fail(os_error_text(errno));
  } else {
    auto reaped = start_under_reaper(reaper, [&](pid_t parent) { become_child(start_for(parent)); });
    if (!reaped) return fail(reaped.error());
    child.pid = reaped->pid;
    child.pidfd = std::move(reaped->pidfd);
    child.end = ChildEnd{std::move(reaped->exit_reports), true};
    child.reaper = std::move(reaped->reaper);
  }

  report->write = FileDescriptor();
  if (const int error = read_exec_error(report->read.get()); error != 0) {
    if (!child.reaper) reap(child.pid);
    return fail(os_error_text(error));
  }

  if (!child.reaper)
    if (auto watched = watch_own_child(child); !watched) {
      end_launched(child);
      return fail(watched.error());
    }
  child.stdin_write = std::move(input->write);
  child.stdout_read = std::move(output->read);
  child.stderr_read = std::move(errors->read);
  for (const auto* end : {&child.stdin_write, &child.stdout_read, &child.stderr_read})
    if (auto made = make_non_blocking(end->get()); !made) {
      end_launched(child);
      return fail(made.error());
    }
  return child;
}

}  // namespace quenlark::platform
