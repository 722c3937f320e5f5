#pragma once

#include <cstdint>

// What the host and its job reaper (reaper/job_reaper_main.cpp) agree on.
//
//   quenlark-job-reaper CHILD
//
// The reaper is the parent of the host's child CHILD (a process id) and the child subreaper of
// everything CHILD starts (job_reaper.h says how it is started and why).
//
// Descriptor `control_descriptor` is the read end of a pipe whose only write end the host holds.
// The host writes `end_job` to have every process of the job ended, or `cgroup_named` followed by
// a path and a line feed to name the cgroup the job also lives in. When the pipe ends (the host
// is gone, or let the job go), the reaper ends every process of the job and removes the cgroup.
//
// Descriptor `report_descriptor` is a socket to the host: the reaper sends one `ExitReport` once
// CHILD has ended. The reaper leaves once CHILD has ended and no process of the job is left.
namespace quenlark::platform::job_reaper_protocol {

inline constexpr const char* program_name = "quenlark-job-reaper";
inline constexpr int control_descriptor = 3;
inline constexpr int report_descriptor = 4;

inline constexpr char end_job = 'e';
inline constexpr char cgroup_named = 'c';

// How the child ended: `signal` is the signal that ended it, or 0 when it exited with `exit_code`.
struct ExitReport {
  std::int32_t exit_code = 0;
  std::int32_t signal = 0;
};

}  // namespace quenlark::platform::job_reaper_protocol
