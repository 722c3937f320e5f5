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
  ignore_broken_pipes();
}

Result<SpawnedProcess> PosixProcessShell::spawn(const SpawnRequest& request) {
  const bool reaper_runs = !reaper_fault_before_start(containment_.reaper);
  auto spawned = start(request, reaper_runs ? containment_.reaper : std::filesystem::path());
  if (!spawned) return fail(spawned.error().sentence);
  return std::move(*spawned);
}

tl::expected<SpawnedProcess, SpawnFailure> PosixProcessShell::spawn_contained(const SpawnRequest& request) {
  if (auto fault = reaper_fault_before_start(containment_.reaper))
    return tl::unexpected(SpawnFailure{kBoundaryNotSecured, std::move(*fault)});
  return start(request, containment_.reaper);
}

tl::expected<SpawnedProcess, SpawnFailure> PosixProcessShell::start(const SpawnRequest& request,
                                                                    const std::filesystem::path& reaper) {
  auto child = launch_child(request, reaper);
  if (!child) return tl::unexpected(std::move(child.error()));

  auto channel = std::make_shared<Channel<ProcessEvent>>(kQueuedOutputBytes, queued_output_weight);
  start_output_reader(std::move(child->end), std::move(child->stdout_read), std::move(child->stderr_read), channel);
  // The receiver's handle closes the channel when the last copy is dropped, so a reader that
  // waits for room goes on, and reads and drops the rest.
  std::shared_ptr<Channel<ProcessEvent>> events(
      channel.get(), [channel](Channel<ProcessEvent>*) mutable { channel->close(); });
  auto handle = std::make_shared<PosixChildProcess>(child->pid, std::move(child->pidfd),
                                                    std::move(child->stdin_write),
                                                    stdin_write_timeout_, std::move(child->reaper));
  return SpawnedProcess{std::move(handle), std::move(events)};
}

Result<std::unique_ptr<ProcessJob>> PosixProcessShell::contain(ChildProcess& child) {
  auto* own = dynamic_cast<PosixChildProcess*>(&child);
  if (own == nullptr) {
    (void)child.kill();
    return fail(kBoundaryNotSecured);
  }
  return contain_process(*own, containment_);
}

Status PosixProcessShell::start_detached(const DetachedStart& request) { return start_detached_program(request); }

}  // namespace quenlark::platform
