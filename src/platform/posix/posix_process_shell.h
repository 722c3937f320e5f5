#pragma once

#include <chrono>
#include <filesystem>

#include "platform/posix/process_containment.h"
#include "platform/process_shell.h"

namespace quenlark::platform {

// Children of this host, each started under a job reaper of its own where the containment place
// names a reaper program that can start (job_reaper.h).
class PosixProcessShell final : public ProcessShell {
 public:
  PosixProcessShell(std::chrono::milliseconds stdin_write_timeout, ContainmentPlace containment);
  PosixProcessShell(const PosixProcessShell&) = delete;
  PosixProcessShell& operator=(const PosixProcessShell&) = delete;

  // Without a reaper that can start, the host is the child's parent, and containment refuses it.
  Result<SpawnedProcess> spawn(const SpawnRequest& request) override;
  // Never without the reaper: no child starts where the reaper cannot.
  tl::expected<SpawnedProcess, SpawnFailure> spawn_contained(const SpawnRequest& request) override;
  Result<std::unique_ptr<ProcessJob>> contain(ChildProcess& child) override;
  Status start_detached(const DetachedStart& request) override;

 private:
  // The job a child of this shell starts in; a refusal when its cgroup cannot be made.
  PreparedJob prepare_job() const;
  tl::expected<SpawnedProcess, SpawnFailure> start(const SpawnRequest& request, const std::filesystem::path& reaper,
                                                   PreparedJob job);

  const std::chrono::milliseconds stdin_write_timeout_;
  const ContainmentPlace containment_;
};

}  // namespace quenlark::platform
