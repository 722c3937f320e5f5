#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/result.h"
#include "platform/posix/job_cgroup.h"
#include "platform/posix/job_reaper_protocol.h"
#include "platform/process_shell.h"

namespace quenlark::platform {

// A child of the host can be started under a job reaper: a small process of its own between the
// host and the child, the child's parent and the child subreaper of everything the child starts.
// Whatever ends the host, `kill -9` included, the reaper sees its control socket end and ends every
// process of the job: each one that loses its parent becomes the reaper's child, so none escapes
// by leaving the child's process group or session, with or without a cgroup.
//
// The reaper's own parent is its guard, a child subreaper as well that holds nothing else: when
// the reaper itself is ended outright, the child ends with it (its parent-death signal) and every
// other process of the job becomes the guard's child as its parent ends, and the guard ends each
// one. The guard ending first makes the reaper end the job. So whichever of the host, the guard,
// the reaper and the child ends first, by kill -9 or otherwise, the job ends with it; only the
// guard and the reaper ended together leave what has left a job that is not a cgroup.
//
// Two reapers rather than the child as the first process of a process-id namespace: the runtime
// is not written to be an init process (the first process of a namespace ignores its own signals,
// so its abort or a plain SIGTERM would no longer end it, and it inherits every orphan to reap),
// and a namespace needs user namespaces wherever the host is unprivileged, which many systems
// switch off or strip of their rights. Rather than the host as the subreaper either: the host
// starts processes that are to outlive it (a browser for a link, an installer), which it could
// not tell from the job's once they are orphans. The guard starts nothing but the reaper.
//
// The reaper is a program of its own, started with posix_spawn, and it starts the child from its
// own process: nothing of the start runs on the host's memory once the host has stepped into
// the reaper's exec, so a reaper or child that is ended half-way leaves nothing of the host's
// in use.

// The host's end of a reaper's control socket (job_reaper_protocol.h). Dropping the last copy
// lets the job go: the reaper ends what still runs in it.
class JobReaperLink {
 public:
  explicit JobReaperLink(FileDescriptor control) : control_(std::move(control)) {}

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
  // Readable once the child has ended, even while its reaper cannot say so (stopped, say).
  FileDescriptor pidfd;
  // Readable once the reaper reports the child's end; read_exit_report then gives how.
  FileDescriptor exit_reports;
  std::shared_ptr<JobReaperLink> reaper;
};

// What the reaper starts, all of it the host's to keep open until `start_under_reaper` returns.
struct ReapedStart {
  std::string program;  // the child's first word, and what it runs without a program file
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // NAME=value, the child's whole environment
  int program_file = -1;                 // the open file the child runs, or -1
  int streams[3] = {-1, -1, -1};         // the child's standard input, output and error
  int exec_error = -1;                   // where the child's failed exec is told (exec_report.h)
  // The cgroup the child enters before it runs, which the reaper ends and removes with the job.
  std::optional<std::filesystem::path> cgroup;
};

// Why the reaper did not run, found before its start, where the host can tell; nothing when it
// may start.
std::optional<ContainmentFault> reaper_fault_before_start(const std::filesystem::path& program);

// Starts the reaper `program` as a program of its own, which then starts the child as `start`
// says from its own process. The reaper is no child of the host: it has left the host's session
// and keeps none of the host's descriptors but those it is given (job_reaper_protocol.h). The
// child's failed exec comes back on `start.exec_error`, not here, and so does the reaper's failed
// fork of it. Every wait on the reaper ends by `deadline`: a reaper that has not told of its child
// by then, or told only part of it, fails the start.
tl::expected<ReapedChild, ContainmentFault> start_under_reaper(const std::filesystem::path& program,
                                                               const ReapedStart& start,
                                                               std::chrono::steady_clock::time_point deadline);

// Has the reaper `program` end `job`, the ended host's job this host runs in, once this host has
// ended, whatever ends it (`keep`, job_reaper_protocol.h). The host's end of the reaper's control
// socket and its own hold of the job stay open until the host's process itself ends: closed any
// sooner, the job would end with the host still running in it. A reaper that cannot start leaves
// the job held for the host's life all the same, and the first start after the host's end ends
// it. Every wait on the reaper ends by `deadline`.
std::optional<ContainmentFault> keep_until_this_host_ends(const std::filesystem::path& program, AdoptedJob job,
                                                          std::chrono::steady_clock::time_point deadline);

// The milliseconds left until `deadline`, never below zero.
int milliseconds_left(std::chrono::steady_clock::time_point deadline);

// How a reaped child ended, read from its `exit_reports` once readable; an error when the reaper
// went without saying.
Result<job_reaper_protocol::ExitReport> read_exit_report(int exit_reports);

// The reaper program as installed: beside the host's own program.
std::filesystem::path installed_job_reaper();

}  // namespace quenlark::platform
