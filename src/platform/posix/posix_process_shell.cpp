#include "platform/posix/posix_process_shell.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <future>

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

// Without a reaper the host is its children's parent, and containment refuses them.
std::filesystem::path startable_reaper(const std::filesystem::path& program) {
  if (program.empty() || ::access(program.c_str(), X_OK) != 0) return {};
  return program;
}

}  // namespace

PosixProcessShell::PosixProcessShell(std::chrono::milliseconds stdin_write_timeout,
                                     ContainmentPlace containment)
    : stdin_write_timeout_(stdin_write_timeout),
      containment_(std::move(containment)),
      reaper_(startable_reaper(containment_.reaper)) {
  ignore_broken_pipes();
  spawner_ = std::jthread([this](std::stop_token stop) {
    while (auto work = spawn_work_.receive(stop)) (*work.value)();
  });
}

PosixProcessShell::~PosixProcessShell() {
  spawn_work_.close();
}

Result<SpawnedProcess> PosixProcessShell::spawn(const SpawnRequest& request) {
  std::promise<Result<LaunchedChild>> launched;
  auto answer = launched.get_future();
  if (!spawn_work_.send([&launched, &request, this] { launched.set_value(launch_child(request, reaper_)); }))
    return fail("The process shell has stopped.");
  Result<LaunchedChild> child = answer.get();
  if (!child) return fail(child.error());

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
  const auto* own = dynamic_cast<PosixChildProcess*>(&child);
  return contain_process(child, own ? own->job_reaper() : nullptr, containment_);
}

Status PosixProcessShell::start_detached(const DetachedStart& request) { return start_detached_program(request); }

}  // namespace quenlark::platform
