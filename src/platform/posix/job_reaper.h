#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "core/files.h"
#include "core/result.h"

namespace quenlark::platform {

// What a reaper ends when the host is gone: the job's process group, and its cgroup when it has
// one (`kill_switch` is the open cgroup.kill, `cgroup` the directory to remove once empty).
struct ReapedJob {
  pid_t group = -1;
  int kill_switch = -1;
  std::optional<std::filesystem::path> cgroup;
};

// A small process of its own that ends a job once the host is gone, whatever ended the host,
// `kill -9` included: it waits on a pipe whose only write end the host holds, and the system
// closes that end when the host ends. The runtime's parent-death signal ends only the runtime;
// its descendants stay alive unless something outside the host ends them.
//
// A reaper rather than the runtime as the first process of a process-id namespace: the runtime
// is not written to be an init process (the first process of a namespace ignores its own
// signals, so its abort or a plain SIGTERM would no longer end it, and it inherits every orphan
// to reap), and a namespace needs user namespaces wherever the host is unprivileged, which many
// systems switch off. The reaper needs neither. With the cgroup its kill reaches descendants that
// left the process group too; without one it reaches the process group.
class JobReaper {
 public:
  // Starts the reaper `program`, detached from the host: it is no child of the host, has left
  // the host's session and keeps none of the host's descriptors but the ones it needs.
  static Result<JobReaper> start(const ReapedJob& job, const std::filesystem::path& program);

  JobReaper() = default;
  JobReaper(JobReaper&&) noexcept = default;
  JobReaper& operator=(JobReaper&&) noexcept = default;
  // A reaper still watching is dismissed.
  ~JobReaper() { dismiss(); }

  // The host has ended the job itself: the reaper leaves without touching it.
  void dismiss();

 private:
  explicit JobReaper(FileDescriptor lifeline) : lifeline_(std::move(lifeline)) {}
  FileDescriptor lifeline_;
};

// The reaper program as installed: beside the host's own program.
std::filesystem::path installed_job_reaper();

}  // namespace quenlark::platform
