#pragma once

#include <sys/types.h>

#include "core/files.h"
#include "core/result.h"
#include "platform/process_shell.h"

namespace quenlark::platform {

// A started child and the host's ends of its pipes, every descriptor close-on-exec and the
// pipe ends non-blocking.
struct LaunchedChild {
  pid_t pid = -1;
  FileDescriptor pidfd;
  FileDescriptor stdin_write;
  FileDescriptor stdout_read;
  FileDescriptor stderr_read;
};

inline constexpr const char* script_program_text =
    "The program is a script, and only a compiled program can start from its checked file.";

// Starts the program of `request` (its path as given, never searched) as the leader of a session
// and process group of its own, with piped standard streams and the host's environment plus the
// added variables. The child gets SIGKILL when the calling thread ends, so callers fork from one
// thread that lives as long as the host. A program given as an open file must not be a script.
// An exec that fails comes back as the error, with the system's reason.
Result<LaunchedChild> launch_child(const SpawnRequest& request);

}  // namespace quenlark::platform
