#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "core/files.h"
#include "core/result.h"
#include "platform/posix/job_reaper_protocol.h"

namespace quenlark::platform {

// A child of the host can be started under a job reaper: a small process of its own between the
// host and the child, the child's parent and the child subreaper of everything the child starts.
// Whatever ends the host, `kill -9` included, the reaper sees its control pipe end and ends every
// process of the job: each one that loses its parent becomes the reaper's child, so none escapes
// by leaving the child's process group or session, with or without a cgroup.
//
// A reaper rather than the child as the first process of a process-id namespace: the runtime is
// not written to be an init process (the first process of a namespace ignores its own signals,
// so its abort or a plain SIGTERM would no longer end it, and it inherits every orphan to reap),
// and a namespace needs user namespaces wherever the host is unprivileged, which many systems
// switch off. The reaper needs neither.

// The host's end of a reaper's control pipe (job_reaper_protocol.h). Dropping the last copy lets
// the job go: the reaper ends what still runs in it.
class JobReaperLink {
 public:
  explicit JobReaperLink(FileDescriptor control) : control_(std::move(control)) {}

  // Names the cgroup the job also lives in, which the reaper then ends and removes with the job.
  Status name_cgroup(const std::filesystem::path& cgroup);
  // Ends every process of the job now; the reaper still reports how the child ended.
  Status end_job();

 private:
  Status tell(std::string_view words);

  std::mutex mutex_;
  FileDescriptor control_;
};

// A child started under its reaper.
struct ReapedChild {
  pid_t pid = -1;
  FileDescriptor pidfd;
  // Readable once the child has ended; read_exit_report then gives how.
  FileDescriptor exit_reports;
  std::shared_ptr<JobReaperLink> reaper;
};

// Runs in the new child with the process id of its parent until the child's exec, on the host's
// memory as a process started by `start_sharing_memory` (vfork_start.h) does, and never returns.
using ChildBody = std::function<void(pid_t parent)>;

// Starts the reaper `program` as the parent of a new child that runs `body`. The reaper is no
// child of the host: it has left the host's session and keeps none of the host's descriptors but
// the two it is given (job_reaper_protocol.h).
Result<ReapedChild> start_under_reaper(const std::filesystem::path& program, const ChildBody& body);

// How a reaped child ended, read from its `exit_reports` once readable; an error when the reaper
// went without saying.
Result<job_reaper_protocol::ExitReport> read_exit_report(int exit_reports);

// The reaper program as installed: beside the host's own program.
std::filesystem::path installed_job_reaper();

}  // namespace quenlark::platform
