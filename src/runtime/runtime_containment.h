#pragma once

#include <cstdint>
#include <memory>

#include "core/result.h"
#include "platform/process_shell.h"
#include "shared/runtime_child.h"

namespace quenlark {

// Puts a freshly spawned runtime into a job of its own and makes its `RuntimeChild`. On an error
// the child has been killed already; the caller only reports the sentence.
Result<RuntimeChild> contain_runtime_process(platform::ProcessShell& processes,
                                             std::shared_ptr<platform::ChildProcess> child,
                                             std::uint64_t generation);

}  // namespace quenlark
