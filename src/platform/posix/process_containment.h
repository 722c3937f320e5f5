#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "core/result.h"
#include "platform/posix/job_reaper.h"
#include "platform/process_shell.h"

namespace quenlark::platform {

// Where contained children go: a cgroup (v2) of their own under `cgroup_parent`, whose kill
// ends the whole job at once; without one, the child's own process group. Either way the child's
// job reaper ends the job too, also what left the process group, and ends it when the host ends,
// whatever ends the host (job_reaper.h).
struct ContainmentPlace {
  std::optional<std::filesystem::path> cgroup_parent;
  // The reaper program (job_reaper_protocol.h) that children are started under.
  std::filesystem::path reaper;
};

// The host's own cgroup when this system lets the host make and end cgroups beneath it, tried
// by making one; nothing otherwise.
std::optional<std::filesystem::path> writable_cgroup_parent();

// Removes the empty cgroups of jobs under `parent` that belong to this user and to no running
// host: left behind when a host and its reaper were both ended before they could remove them.
// Gives how many were removed.
std::size_t remove_stale_job_cgroups(const std::filesystem::path& parent);

// Puts `child`, the leader of its own process group started under `reaper`, into a new job at
// `place`. A child without a reaper is refused. On an error every job resource made so far is
// released and the child is killed before the error is given.
Result<std::unique_ptr<ProcessJob>> contain_process(ChildProcess& child, std::shared_ptr<JobReaperLink> reaper,
                                                    const ContainmentPlace& place);

}  // namespace quenlark::platform
