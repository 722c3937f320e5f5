/*
 * Places a freshly spawned runtime in its own job through the process shell and bundles child,
 * generation and job into a RuntimeChild. A containment error is passed on as the result.
 */
#include "runtime/runtime_containment.h"

namespace quenlark {

Result<RuntimeChild> contain_runtime_process(platform::ProcessShell& processes,
                                             std::shared_ptr<platform::ChildProcess> child,
                                             std::uint64_t generation) {
  auto job = processes.contain(*child);
  if (!job) return fail(job.error());
  return RuntimeChild{std::move(child), generation, std::move(*job)};
}

}  // namespace quenlark
