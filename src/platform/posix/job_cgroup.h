#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/files.h"
#include "core/result.h"
#include "platform/process_shell.h"

namespace quenlark::platform {

inline constexpr std::string_view kJobCgroupPrefix = "quenlark-job-";

// A new job's name under `parent`, after the host that makes it, so that a later host can tell a
// job of a host that is gone from one that another running host has just made and not yet filled.
std::filesystem::path new_job_directory(const std::filesystem::path& parent);

// A job's cgroup (v2), made before its child starts so that the child enters it before it runs
// anything. Dropping it ends whatever runs in it and removes it once it is empty.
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
  FileDescriptor kill_switch_;
};

}  // namespace quenlark::platform
