#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "core/channel.h"
#include "platform/posix/process_containment.h"
#include "platform/process_shell.h"

namespace quenlark::platform {

// Children of this host, each started under a job reaper of its own where the containment place
// names a reaper program that can start (job_reaper.h). Spawned from one thread that lives as
// long as the shell, because the parent-death signal of a child that the host itself is the
// parent of follows the thread that forked it, not the process.
class PosixProcessShell final : public ProcessShell {
 public:
  PosixProcessShell(std::chrono::milliseconds stdin_write_timeout, ContainmentPlace containment);
  ~PosixProcessShell() override;
  PosixProcessShell(const PosixProcessShell&) = delete;
  PosixProcessShell& operator=(const PosixProcessShell&) = delete;

  Result<SpawnedProcess> spawn(const SpawnRequest& request) override;
  Result<std::unique_ptr<ProcessJob>> contain(ChildProcess& child) override;
  Status start_detached(const DetachedStart& request) override;

 private:
  const std::chrono::milliseconds stdin_write_timeout_;
  const ContainmentPlace containment_;
  const std::filesystem::path reaper_;
  Channel<std::function<void()>> spawn_work_;
  std::jthread spawner_;
};

}  // namespace quenlark::platform
