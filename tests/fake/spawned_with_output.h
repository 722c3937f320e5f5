#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace quenlark::fake {

// A helper process whose standard output the test reads.
struct SpawnedWithOutput {
  pid_t pid = -1;   // -1 when it could not be started
  int output = -1;  // the read end of its standard output; the test closes it
};

// Starts `arguments[0]` (looked up on PATH unless it names a path) with `arguments`, its standard
// output on a pipe, and its standard error on the test's own or, with `quiet_errors`, nowhere.
inline SpawnedWithOutput spawn_with_output(char* const arguments[], bool quiet_errors = false) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  if (quiet_errors) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  SpawnedWithOutput spawned;
  if (posix_spawnp(&spawned.pid, arguments[0], &actions, nullptr, arguments, environ) != 0) spawned.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  spawned.output = pipe_ends[0];
  return spawned;
}

}  // namespace quenlark::fake
