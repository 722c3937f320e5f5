#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "core/files.h"
#include "platform/posix/job_cgroup.h"
#include "platform/posix/job_reaper.h"
#include "platform/process_shell.h"

namespace quenlark::platform {

// The job a child is started in: its cgroup, made before the child runs, or why none could be.
struct PreparedJob {
  std::optional<JobCgroup> cgroup;
  std::optional<SpawnFailure> refusal;
};

// The host's handle on a spawned child: its pidfd and the write end of its standard input.
class PosixChildProcess final : public ChildProcess {
 public:
  PosixChildProcess(pid_t pid, FileDescriptor pidfd, FileDescriptor stdin_write,
                    std::chrono::milliseconds write_timeout, std::shared_ptr<JobReaperLink> reaper = nullptr,
                    PreparedJob job = {});

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }
  // A child that stops reading fails the write after the timeout; its input is then closed, as
  // a line cut in half would garble every later one.
  Status write_stdin(std::string_view bytes) override;
  Status kill() override;
  // A copy of the host's pidfd of the child, invalid once the handle was given up.
  FileDescriptor duplicate_handle();
  // The child's job reaper, when it runs under one; the job it is contained in shares it.
  const std::shared_ptr<JobReaperLink>& job_reaper() const { return reaper_; }
  // The job the child was started in, once: its containment takes it.
  PreparedJob take_prepared_job();

 private:
  Status wait_until_writable(std::chrono::steady_clock::time_point deadline);

  const pid_t pid_;
  const std::chrono::milliseconds write_timeout_;
  std::mutex mutex_;
  FileDescriptor pidfd_;
  FileDescriptor stdin_;
  const std::shared_ptr<JobReaperLink> reaper_;
  PreparedJob job_;
};

}  // namespace quenlark::platform
