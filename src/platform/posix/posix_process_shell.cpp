/*
 * Starts the host's children and gives back a handle to each, with a channel of its output events.
 * Both spawn calls first ask whether the reaper can start. They then prepare a cgroup job when a
 * cgroup parent is set, and both go through start. start launches the child, runs its output
 * reader and wraps the child in a PosixChildProcess that holds the prepared job until contain
 * takes it back through contain_process. Building a shell makes SIGPIPE ignored for the whole
 * process.
 */
#include "platform/posix/posix_process_shell.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/child_launch.h"
#include "platform/posix/detached_start.h"
#include "platform/posix/output_reader.h"
#include "platform/posix/posix_child_process.h"

namespace quenlark::platform {
namespace {

// A child that stopped reading must fail the host's write, not end the host.
void ignore_broken_pipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace

PosixProcessShell::PosixProcessShell(std::chrono::milliseconds stdin_write_timeout,
                                     ContainmentPlace containment)
    : stdin_write_timeout_(stdin_write_timeout), containment_(std::move(containment)) {
  // Set for the whole process, so a write to a child's closed input returns EPIPE.
  ignore_broken_pipes();
}

// A cgroup that cannot be made leaves the child to be refused at its containment.
Result<SpawnedProcess> PosixProcessShell::spawn(const SpawnRequest& request) {
  const bool reaper_runs = !reaper_fault_before_start(containment_.reaper);
  if (!reaper_runs) {
    // An empty reaper path and an empty job, so no cgroup is made for a child that cannot be
    // contained.
    auto spawned = start(request, std::filesystem::path(), PreparedJob{});
    // The SpawnFailure is cut down to its sentence for the plain Result.
    if (!spawned) return fail(spawned.error().sentence);
    return std::move(*spawned);
  }
  auto spawned = start(request, containment_.reaper, prepare_job());
  if (!spawned) return fail(spawned.error().sentence);
  return std::move(*spawned);
}

tl::expected<SpawnedProcess, SpawnFailure> PosixProcessShell::spawn_contained(const SpawnRequest& request) {
  if (auto fault = reaper_fault_before_start(containment_.reaper))
    return tl::unexpected(SpawnFailure{kBoundaryNotSecured, std::move(*fault)});
  PreparedJob job = prepare_job();
  // Checked before launch, unlike spawn: no child runs whose cgroup could not be made.
  if (job.refusal) return tl::unexpected(std::move(*job.refusal));
  return start(request, containment_.reaper, std::move(job));
}

PreparedJob PosixProcessShell::prepare_job() const {
  PreparedJob job;
  // Without a cgroup parent the job holds neither a cgroup nor a refusal, and contain_process
  // later gives a reaper-only job.
  if (!containment_.cgroup_parent) return job;
  auto made = JobCgroup::make(*containment_.cgroup_parent);
  if (made)
    job.cgroup = std::move(*made);
  else
    job.refusal = std::move(made.error());
  return job;
}

tl::expected<SpawnedProcess, SpawnFailure> PosixProcessShell::start(const SpawnRequest& request,
                                                                    const std::filesystem::path& reaper,
                                                                    PreparedJob job) {
  std::optional<std::filesystem::path> cgroup;
  if (job.cgroup) cgroup = job.cgroup->directory();
  // Only the cgroup's path goes to the launch; the JobCgroup itself stays in the job.
  auto child = launch_child(request, ReaperStart{reaper, std::move(cgroup), containment_.reaper_answer_wait});
  if (!child) return tl::unexpected(std::move(child.error()));

  auto channel = std::make_shared<Channel<ProcessEvent>>(kQueuedOutputBytes, queued_output_weight);
  start_output_reader(std::move(child->end), std::move(child->stdout_read), std::move(child->stderr_read), channel);
  // The receiver's handle closes the channel when the last copy is dropped, so a reader that
  // waits for room goes on, and reads and drops the rest.
  std::shared_ptr<Channel<ProcessEvent>> events(
      channel.get(), [channel](Channel<ProcessEvent>*) mutable { channel->close(); });
  // The job moves into the handle, where take_prepared_job hands it over once at containment.
  auto handle = std::make_shared<PosixChildProcess>(child->pid, std::move(child->pidfd),
                                                    std::move(child->stdin_write),
                                                    stdin_write_timeout_, std::move(child->reaper),
                                                    std::move(job));
  return SpawnedProcess{std::move(handle), std::move(events)};
}

Result<std::unique_ptr<ProcessJob>> PosixProcessShell::contain(ChildProcess& child) {
  // Only this shell's own handle carries the pidfd, the reaper and the job, so any other child is
  // killed and refused.
  auto* own = dynamic_cast<PosixChildProcess*>(&child);
  if (own == nullptr) {
    (void)child.kill();
    return fail(kBoundaryNotSecured);
  }
  return contain_process(*own, containment_);
}

Status PosixProcessShell::start_detached(const DetachedStart& request) { return start_detached_program(request); }

}  // namespace quenlark::platform
