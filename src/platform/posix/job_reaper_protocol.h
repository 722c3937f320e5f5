#pragma once

// What the host and its job reaper (reaper/job_reaper_main.cpp) agree on.
//
//   quenlark-job-reaper GROUP [CGROUP]
//
// The lifeline's read end is the reaper's descriptor `lifeline_descriptor`; with a cgroup, its
// open cgroup.kill is `kill_switch_descriptor`. The program forks once and the first process
// ends at once, with 0 once the reaper runs: the reaper is then no child of the host.
namespace quenlark::platform::job_reaper_protocol {

inline constexpr const char* program_name = "quenlark-job-reaper";
inline constexpr int lifeline_descriptor = 3;
inline constexpr int kill_switch_descriptor = 4;

// What the host writes to let the reaper go without touching the job.
inline constexpr char dismissed = 'd';

}  // namespace quenlark::platform::job_reaper_protocol
