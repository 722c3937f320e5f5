#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "core/files.h"
#include "core/result.h"

namespace quenlark::platform {

// A program started as a program begins: a session of its own, every signal at its default and
// let through, and of the host's descriptors only those placed for it, also where the host opened
// one without close-on-exec. posix_spawn keeps the host waiting until the exec, so nothing the new
// program uses is freed under it.
class FreshSpawn {
 public:
  // Every descriptor from `first_free` up is closed in the new program.
  explicit FreshSpawn(int first_free);
  ~FreshSpawn();
  FreshSpawn(const FreshSpawn&) = delete;
  FreshSpawn& operator=(const FreshSpawn&) = delete;

  // Gives the program `source` as `target`, below `first_free`; 0, or the errno of the failure.
  int place(int source, int target);
  // The process id, or the errno of the failed start or exec. The host's copies of the placed
  // descriptors are closed once it returns.
  tl::expected<pid_t, int> start(const char* program, char* const* arguments, char* const* environment);

 private:
  const int first_free_;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  std::vector<FileDescriptor> lifted_;
};

// The texts as the null-ended list an exec takes; the texts must outlive it.
std::vector<char*> exec_list(std::vector<std::string>& texts);

}  // namespace quenlark::platform
