#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>

// What the host and its job reaper (reaper/job_reaper_main.cpp) agree on.
//
//   quenlark-job-reaper FROM PROGRAM ARGUMENT...
//
// The host starts the reaper as a program of its own, with the environment the child is to have,
// and the reaper starts the child from its own process: PROGRAM with ARGUMENT... as its words
// (PROGRAM also its first word), run from the open file at `program_descriptor` when FROM is
// `from_descriptor`, or from the path PROGRAM when FROM is `from_path`. The reaper is the child's
// parent and the child subreaper of everything the child starts (job_reaper.h says why).
//
// The reaper's descriptors: the child's standard input, output and error at `child_streams`
// and the two after it; `exec_error_descriptor`, the close-on-exec write end of a pipe on which
// the child writes its errno (an int) when its exec fails, or the reaper its own when it cannot
// fork the child, and which closes without a word when the exec succeeds; the program file at
// `program_descriptor` with `from_descriptor`.
//
// Descriptor `control_descriptor` is a stream socket whose other end only the host holds. The
// host writes `end_job` to have every process of the job ended, or `cgroup_named` followed by a
// path and a line feed to name the cgroup the job lives in: the reaper moves its child into it
// while it still holds the child (so the number written names no other process) and answers with
// one `Admission`. When the socket ends (the host is gone, or let the job go), the reaper ends
// every process of the job and removes the cgroup.
//
// Descriptor `report_descriptor` is a socket to the host. Once the child runs, the reaper sends
// its process id (a pid_t) with a pidfd of it; once the child has ended, one `ExitReport`. The
// reaper leaves once the child has ended and no process of the job is left. The first process of
// the reaper only starts the one that stays and ends at once, with 0, so that the host has no
// reaper of its own to wait for.
namespace quenlark::platform::job_reaper_protocol {

inline constexpr const char* program_name = "quenlark-job-reaper";
inline constexpr const char* from_descriptor = "descriptor";
inline constexpr const char* from_path = "path";

inline constexpr int control_descriptor = 3;
inline constexpr int report_descriptor = 4;
inline constexpr int child_streams = 5;
inline constexpr int exec_error_descriptor = 8;
inline constexpr int program_descriptor = 9;
// Every descriptor the reaper is given lies below this one.
inline constexpr int first_free_descriptor = 10;

inline constexpr char end_job = 'e';
inline constexpr char cgroup_named = 'c';

// The reaper's answer to `cgroup_named`: `admitted`, `child_ended` when its child had ended
// before it could be moved, or the errno of the failed move.
using Admission = std::int32_t;
inline constexpr Admission admitted = 0;
inline constexpr Admission child_ended = -1;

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
