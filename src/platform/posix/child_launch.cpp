#include "platform/posix/child_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/posix/exec_report.h"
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

// Between fork and exec only async-signal-safe calls are allowed; everything is prepared before.
// With `program_file` the exec runs that open file (it is a binary, as a script run from a
// close-on-exec descriptor could not find itself).
[[noreturn]] void become_child(pid_t parent, const int streams[3], int error_report,
                               const char* program, int program_file, char* const* arguments,
                               char* const* environment) {
  int error = 0;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  if (::setsid() < 0) error = errno;
  sigset_t nothing;
  ::sigemptyset(&nothing);
  ::sigprocmask(SIG_SETMASK, &nothing, nullptr);
  ::signal(SIGPIPE, SIG_DFL);  // an ignored signal would outlive the exec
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
      ::fexecve(program_file, arguments, environment);
    else
      ::execve(program, arguments, environment);
    error = errno;
  }
  report_exec_error(error_report, error);
  ::_exit(127);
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
  const ChildBody become = [&](pid_t parent) {
    become_child(parent, streams, report->write.get(), program.c_str(),
                 request.program_file ? request.program_file->get() : -1, arguments.data(), environment.data());
  };

  LaunchedChild child;
  if (reaper.empty()) {
    const pid_t parent = ::getpid();
    child.pid = ::fork();
    if (child.pid < 0) return fail(os_error_text(errno));
    if (child.pid == 0) {
      become(parent);
      ::_exit(127);
    }
  } else {
    auto reaped = start_under_reaper(reaper, become);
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
