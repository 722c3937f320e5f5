#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/files.h"
#include "core/result.h"
#include "platform/process_shell.h"

namespace quenlark::platform {

inline constexpr std::string_view kJobCgroupPrefix = "quenlark-job-";

// A new job's name under `parent`, after the host that makes it, for whoever reads the tree.
std::filesystem::path new_job_directory(const std::filesystem::path& parent);

// A job's cgroup (v2), made before its child starts so that the child enters it before it runs
// anything. Dropping it ends whatever runs in it and removes it once it is empty.
//
// The host that made it holds a lock on its directory for as long as it lives, whatever ends
// it, and nobody else does: a free lock is what tells that the job's host has ended. Neither a
// process number, which another process may take once the host is gone, nor the host's folders,
// which two hosts of one user may share or not, could tell it.
class JobCgroup {
 public:
  JobCgroup() = default;
  JobCgroup(JobCgroup&& other) noexcept;
  JobCgroup& operator=(JobCgroup&& other) noexcept;
  ~JobCgroup();

  // A new cgroup under `parent`; the refusal's sentence and why when the system will not.
  static tl::expected<JobCgroup, SpawnFailure> make(const std::filesystem::path& parent);

  const std::filesystem::path& directory() const { return directory_; }
  // Ends every process in it at once, also those that left the child's group and session.
  Status kill() const;

 private:
  void release();

  std::filesystem::path directory_;
  FileDescriptor held_;
  FileDescriptor kill_switch_;
};

// The job of an ended host that a start runs in (its own cgroup, or one above it), held by the
// start as its host held it. A start never ends the cgroup it runs in: its host's end does, once
// nothing of the host runs any more (job_reaper.h, keep_until_this_host_ends).
struct AdoptedJob {
  std::filesystem::path directory;
  FileDescriptor held;
};

struct JobsOfEndedHosts {
  std::size_t removed = 0;
  std::optional<AdoptedJob> around_this_start;
};

// Ends every process in the job cgroups below `tree` (at most a few levels down, and a
// bounded number of cgroups looked at) that belong to this user and whose host has ended (left
// when a host and its job's helpers were all killed at once), and removes them. Looks only into
// this user's own cgroups on the file system of `tree`, never through a link, and touches no
// directory but the jobs'. Waits at most a second in all.
//
// The highest such job on the way down to `own`, the cgroup the start runs in, is held for the
// start instead, first, so that neither this start nor any other ends it while the start runs:
// a shell or tool of an ended host's runtime may start the program again. Below a job whose host
// runs nothing is held: that host ends it, with all below it.
JobsOfEndedHosts end_jobs_of_ended_hosts(const std::filesystem::path& tree, const std::filesystem::path& own);

}  // namespace quenlark::platform
