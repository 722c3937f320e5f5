#pragma once

#include <cstdint>
#include <memory>

#include "platform/process_shell.h"

namespace quenlark {

// The running runtime: its process with the standard-input writer, the job that holds it and
// everything it starts, and its launch generation. Whoever takes it out of the runtime slot owns
// it and ends it; dropping it ends whatever still runs in its job.
struct RuntimeChild {
  std::shared_ptr<platform::ChildProcess> child;
  std::uint64_t generation = 0;
  std::unique_ptr<platform::ProcessJob> job;
};

}  // namespace quenlark
