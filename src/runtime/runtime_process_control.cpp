/*
 * Manages the runtime child held in the desktop's runtime slot. Children are registered, taken out
 * by launch generation, and stopped by ending their job and killing the process. stop_runtime
 * sends the shutdown line under the slot lock; on success it spawns a watchdog that, after
 * stop_watchdog, takes that same generation and forces it. If the write fails, it takes and stops
 * that launch at once.
 */
#include "runtime/runtime_process_control.h"

#include "core/tasks.h"
#include "runtime/runtime_stdin.h"
#include "shared/app.h"

namespace quenlark {

void register_runtime_child(DesktopRuntime& desktop, RuntimeChild runtime) {
  // Declared before the lock so that the old job is ended after the lock is given back.
  std::optional<RuntimeChild> released;
  auto slot = lock_runtime_state(desktop);
  released = std::exchange(*slot, std::move(runtime));
}

std::optional<RuntimeChild> take_runtime_child(DesktopRuntime& desktop, std::uint64_t generation) {
  auto slot = desktop.runtime_slot.lock();
  // The generation check keeps a late stop from removing a newer launch registered meanwhile.
  if (slot.poisoned() || !slot->has_value() || (*slot)->generation != generation) return std::nullopt;
  return std::exchange(*slot, std::nullopt);
}

Status stop_runtime_process_group(RuntimeChild runtime) {
  // Both the job and the child are attempted, whatever the first one's result.
  const bool job_ended = runtime.job != nullptr && runtime.job->terminate().has_value();
  const bool child_killed = runtime.child != nullptr && runtime.child->kill().has_value();
  runtime.job.reset();
  if (!job_ended && !child_killed) return fail(kProcessGroupNotStopped);
  return ok();
}

Status stop_runtime(App& app) {
  std::uint64_t generation = 0;
  Status asked = ok();
  {
    auto slot = app.desktop().runtime_slot.lock();
    if (slot.poisoned()) return fail(unavailable::runtime_state);
    if (!slot->has_value()) return ok();
    generation = (*slot)->generation;
    // The write happens while the slot is held, so it reaches the launch whose generation was just
    // recorded.
    asked = write_runtime_line(slot, kRuntimeShutdownLine);
  }
  if (asked) {
    app.tasks().spawn("runtime stop", [&app, generation](std::stop_token stop) {
      watch_runtime_stop_task(app, generation, stop);
    });
    return ok();
  }
  // Taken by generation because the lock was released; a launch that replaced it in between is
  // left alone.
  auto runtime = take_runtime_child(app.desktop(), generation);
  if (!runtime) return ok();
  return stop_runtime_process_group(std::move(*runtime));
}

void watch_runtime_stop_task(App& app, std::uint64_t generation, std::stop_token stop) {
  // A host that is ending ends the runtime's job with it; the forced stop only comes sooner.
  (void)sleep_unless_stopped(stop, app.timings().stop_watchdog);
  if (auto runtime = take_runtime_child(app.desktop(), generation))
    (void)stop_runtime_process_group(std::move(*runtime));
}

}  // namespace quenlark
