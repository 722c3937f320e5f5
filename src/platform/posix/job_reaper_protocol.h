#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>

// What the host and its job reaper (reaper/job_reaper_main.cpp) agree on.
//
//   quenlark-job-reaper FROM JOB PROGRAM ARGUMENT...
//
// The host starts the reaper as a program of its own, with the environment the child is to have,
// and the reaper starts the child from its own process: PROGRAM with ARGUMENT... as its words
// (PROGRAM also its first word), run from the open file at `program_descriptor` when FROM is
// `from_descriptor`, or from the path PROGRAM when FROM is `from_path`. JOB is `job_without_cgroup`,
// or the absolute path of the cgroup (v2) the job lives in, which the host has made: the child
// enters it itself between its fork and its exec, so that nothing it runs, its very first
// instruction included, is outside the job. The reaper is the child's parent and the child
// subreaper of everything the child starts, and the reaper's own parent is its guard, a child
// subreaper as well (job_reaper.h says why).
//
// The reaper's descriptors: the child's standard input, output and error at `child_streams`
// and the two after it; `exec_error_descriptor`, the close-on-exec write end of a pipe on which
// the child writes its errno (an int) when its exec fails, or the negated errno when it could not
// enter its cgroup, or the reaper its own errno when it cannot fork the child, and which closes
// without a word when the exec succeeds; the program file at `program_descriptor` with
// `from_descriptor`.
//
// Descriptor `control_descriptor` is a stream socket whose other end only the host holds. The
// host writes `end_job` to have every process of the job ended. When the socket ends (the host is
// gone, or let the job go), the reaper ends every process of the job and removes the cgroup.
//
// Descriptor `report_descriptor` is a socket to the host. Once the child runs, the reaper sends
// its process id (a pid_t) with a pidfd of it, in one message; once the child has ended, one
// `ExitReport`. The reaper leaves once the child has ended and no process of the job is left. The
// first process of the reaper only starts the guard and ends at once, with 0, so that the host has
// no reaper of its own to wait for.
//
//   quenlark-job-reaper keep
//
// A host that a process of an ended host's job started runs in that job's cgroup, which it holds
// (job_cgroup.h) and which nothing may end while anything of the host runs. It starts the reaper
// with `keep` to end that job once the host has ended, whatever ends it: descriptor
// `kept_job_descriptor` is the job's cgroup directory, locked, and the control socket at
// `control_descriptor` ends with the host. The reaper then ends every process in the cgroup
// through its `cgroup.kill`, itself among them; the next start removes the empty cgroup. Its
// first process ends at once, with 0, as above.
namespace quenlark::platform::job_reaper_protocol {

inline constexpr const char* program_name = "quenlark-job-reaper";
inline constexpr const char* from_descriptor = "descriptor";
inline constexpr const char* from_path = "path";
inline constexpr const char* job_without_cgroup = "group";
inline constexpr const char* keep_job = "keep";

inline constexpr int control_descriptor = 3;
inline constexpr int report_descriptor = 4;
inline constexpr int kept_job_descriptor = 4;
inline constexpr int child_streams = 5;
inline constexpr int exec_error_descriptor = 8;
inline constexpr int program_descriptor = 9;
// Every descriptor the reaper is given lies below this one.
inline constexpr int first_free_descriptor = 10;

inline constexpr char end_job = 'e';

// How the child ended: `signal` is the signal that ended it, or 0 when it exited with `exit_code`.
struct ExitReport {
  std::int32_t exit_code = 0;
  std::int32_t signal = 0;
};

// The message that carries the child's process id and its pidfd.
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

}  // namespace quenlark::platform::job_reaper_protocol
