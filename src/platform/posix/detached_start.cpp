#include "platform/posix/detached_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/files.h"
#include "platform/posix/exec_report.h"

extern char** environ;

namespace quenlark::platform {
namespace {

// Descriptors that libraries of the host opened without close-on-exec would otherwise live on in
// the program, so every one above the standard streams is marked to close at the exec; the report
// pipe stays open until then. Without close_range the marks are set one by one up to `highest`.
int close_all_but_standard_streams_at_exec(int highest) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return 0;
  if (errno != ENOSYS && errno != EINVAL) return errno;
  for (int fd = 3; fd <= highest; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return 0;
}

// Between fork and exec only async-signal-safe calls are allowed; everything is prepared before.
[[noreturn]] void become_program(int report, int highest_descriptor, const char* directory, const char* program,
                                 char* const* arguments) {
  sigset_t nothing;
  ::sigemptyset(&nothing);
  ::sigprocmask(SIG_SETMASK, &nothing, nullptr);
  ::signal(SIGPIPE, SIG_DFL);  // an ignored signal would outlive the exec
  int error = 0;
  const int null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_device < 0) error = errno;
  for (int stream = 0; stream < 3 && error == 0; ++stream)
    if (::dup2(null_device, stream) < 0) error = errno;
  if (error == 0) error = close_all_but_standard_streams_at_exec(highest_descriptor);
  if (error == 0 && directory[0] != '\0' && ::chdir(directory) != 0) error = errno;
  if (error == 0) {
    ::execve(program, arguments, environ);
    error = errno;
  }
  report_exec_error(report, error);
  ::_exit(127);
}

}  // namespace

Status start_detached_program(const DetachedStart& request) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  FileDescriptor report_read(ends[0]);
  FileDescriptor report_write(ends[1]);

  std::string program = request.program.string();
  std::string directory = request.working_directory.string();
  std::vector<std::string> words{program};
  words.insert(words.end(), request.arguments.begin(), request.arguments.end());
  std::vector<char*> arguments;
  for (auto& word : words) arguments.push_back(word.data());
  arguments.push_back(nullptr);
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int highest_descriptor = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) - 1 : 65535;

  const pid_t intermediate = ::fork();
  if (intermediate < 0) return fail(os_error_text(errno));
  if (intermediate == 0) {
    // The intermediate leaves at once; the program is then adopted by the system.
    if (::setsid() < 0) {
      report_exec_error(report_write.get(), errno);
      ::_exit(127);
    }
    const pid_t program_pid = ::fork();
    if (program_pid < 0) {
      report_exec_error(report_write.get(), errno);
      ::_exit(127);
    }
    if (program_pid == 0) become_program(report_write.get(), highest_descriptor, directory.c_str(), program.c_str(),
                                         arguments.data());
    ::_exit(0);
  }
  report_write = FileDescriptor();
  while (::waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
  }
  // The pipe also closes without a word when the intermediate exits.
  if (const int error = read_exec_error(report_read.get()); error != 0) return fail(os_error_text(error));
  return ok();
}

}  // namespace quenlark::platform
