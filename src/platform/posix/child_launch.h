#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/files.h"
#include "core/result.h"
#include "platform/posix/job_reaper.h"
#include "platform/posix/output_reader.h"
#include "platform/process_shell.h"

namespace quenlark::platform {

// A started child and the host's ends of its pipes, every descriptor close-on-exec and the
// pipe ends non-blocking.
struct LaunchedChild {
  pid_t pid = -1;
  FileDescriptor pidfd;
  ChildEnd end;
  // Set when the child runs under its job reaper.
  std::shared_ptr<JobReaperLink> reaper;
  FileDescriptor stdin_write;
  FileDescriptor stdout_read;
  FileDescriptor stderr_read;
};

inline constexpr const char* script_program_text =
    "The program is a script, and only a compiled program can start from its checked file.";

// Starts the program of `request` (its path as given, never searched) as the leader of a session
// and process group of its own, with piped standard streams and the host's environment plus the
// added variables, no other descriptor and every signal at its default and let through. With a
// `reaper` program the child starts under its job reaper (job_reaper.h), which starts it, and gets
// SIGKILL when the reaper ends; a reaper that cannot start it fails with why. Without one the host
// is its parent. A program given as an open file must not be a script. An exec that fails comes
// back as the error, with the system's reason. Under a reaper, the child enters `cgroup` (when
// given) before it runs, and the whole start, the child's exec included, ends within `answer_wait`.
struct ReaperStart {
  std::filesystem::path program;
  std::optional<std::filesystem::path> cgroup;
  std::chrono::milliseconds answer_wait{10'000};
};
tl::expected<LaunchedChild, SpawnFailure> launch_child(const SpawnRequest& request, const ReaperStart& reaper);

}  // namespace quenlark::platform
