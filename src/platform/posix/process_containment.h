#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/result.h"
#include "platform/posix/job_reaper.h"
#include "platform/posix/posix_child_process.h"
#include "platform/process_shell.h"

namespace quenlark::platform {

// Where contained children go: a cgroup (v2) of their own under `cgroup_parent`, whose kill
// ends the whole job at once; without one, the child's own process group, which only its reaper
// signals, while it still holds the child. Either way the child's job reaper ends the job too,
// also what left the process group, and ends it when the host ends, whatever ends the host
// (job_reaper.h).
struct ContainmentPlace {
  std::optional<std::filesystem::path> cgroup_parent;
  // The reaper program (job_reaper_protocol.h) that children are started under.
  std::filesystem::path reaper;
  // How long a start waits for the reaper, from its start to its child's exec, in all.
  std::chrono::milliseconds reaper_answer_wait{10'000};
};

// The host's own cgroup when this system lets the host make and end cgroups beneath it, tried
// by making one; nothing otherwise.
std::optional<std::filesystem::path> writable_cgroup_parent();

// Where this user's launches put their cgroups, and so the jobs of this user's hosts: the
// highest cgroup on the way up from the host's own to the mount `top` that `user` owns. A user's
// service manager owns its whole tree and gives each launch a scope of its own in it, so two
// launches of one user meet there; `own` itself when the user owns nothing above it.
std::filesystem::path delegated_cgroup_root(const std::filesystem::path& own, const std::filesystem::path& top,
                                            uid_t user);

// The cgroup this process runs in, and that cgroup for this process and this user.
struct UserCgroups {
  std::filesystem::path own;
  std::filesystem::path tree;
};

// Nothing when no cgroup (v2) is mounted.
std::optional<UserCgroups> user_cgroups();

// Makes the job `child` was started in at `place` its `ProcessJob`, acting on the child only
// through the host's pidfd and the reaper: a child whose reaper may have reaped it has a number
// that may be another process's. A child without a reaper is refused, and so is one that was to
// start in a cgroup that could not be made. A child that has already ended is contained all the
// same, in a job that holds nothing, and its end comes as any other. On an error every job
// resource is released and the child is killed before the error is given.
Result<std::unique_ptr<ProcessJob>> contain_process(PosixChildProcess& child, const ContainmentPlace& place);

}  // namespace quenlark::platform
