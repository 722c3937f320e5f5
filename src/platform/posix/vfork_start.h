#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

namespace quenlark::platform {

// Room for the call stack of a process started by `start_sharing_memory`, kept by the caller
// until that process has run its exec or ended.
class VforkStack {
 public:
  VforkStack() : bytes_(std::make_unique<std::byte[]>(size)) {}
  std::byte* top() { return bytes_.get() + size; }

 private:
  static constexpr std::size_t size = 64 * 1024;
  std::unique_ptr<std::byte[]> bytes_;
};

// Starts `entry(argument)` in a new process that shares the caller's memory, as vfork does: the
// calling thread waits until the new process has run its exec or ended. A fork would copy the
// page tables of the whole host, web views and all, and make every page the host writes
// afterwards fault once more.
//
// Until its exec the new process runs on the host's memory: it may make only async-signal-safe
// calls and must not allocate. It starts with every signal blocked, and must call
// `restore_default_signal_handlers` before it lets any through. Returns the process id, or -1
// with errno set.
pid_t start_sharing_memory(int (*entry)(void*), void* argument, VforkStack& stack);

// Puts every caught signal back to its default handling, so that none of the host's handlers
// runs in a process that shares the host's memory. Ignored signals stay ignored, but SIGPIPE,
// which the host ignores for itself and which would otherwise outlive the exec.
void restore_default_signal_handlers();

}  // namespace quenlark::platform
