#pragma once

#include <cstddef>
#include <filesystem>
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

// Ends every process in the job cgroups below `tree` (at most a few levels down, and a
// bounded number of cgroups looked at) that belong to this user and whose host has ended (left
// when a host and its job's helpers were all killed at once), and removes them. Looks only into
// this user's own cgroups on the file system of `tree`, never through a link, and touches no
// directory but the jobs'. Gives how many were removed; waits at most a second in all.
std::size_t end_jobs_of_ended_hosts(const std::filesystem::path& tree);

}  // namespace quenlark::platform
