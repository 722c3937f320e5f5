#include "runtime/runtime_update_stop.h"

#include <thread>

#include "runtime/runtime_process_control.h"
#include "runtime/runtime_stdin.h"
#include "shared/app.h"

namespace quenlark {
namespace {

constexpr int kChecksBeforeForcedStop = 80;
constexpr int kChecksAfterForcedStop = 20;

// False when the line could not be written; no registered runtime counts as written.
Result<bool> ask_runtime_to_stop(DesktopRuntime& desktop) {
  auto slot = desktop.runtime_slot.lock();
  if (slot.poisoned()) return fail(unavailable::runtime_shutdown);
  if (!slot->has_value()) return true;
  return write_runtime_line(slot, kRuntimeShutdownLine).has_value();
}

// Ends whatever launch is registered, at once: the outcome of that stop, or the poisoned slot.
Result<Status> force_stop(DesktopRuntime& desktop) {
  auto slot = desktop.runtime_slot.lock();
  if (slot.poisoned()) return fail(unavailable::runtime_shutdown);
  if (!slot->has_value()) return Status(ok());
  return stop_runtime_process_group(*std::exchange(*slot, std::nullopt));
}

Result<bool> runtime_registered(DesktopRuntime& desktop) {
  auto slot = desktop.runtime_slot.lock();
  if (slot.poisoned()) return fail(unavailable::runtime_shutdown);
  return slot->has_value();
}

}  // namespace

milliseconds longest_update_stop(const Timings& timings) {
  return timings.exit_stop_poll * (kChecksBeforeForcedStop + kChecksAfterForcedStop);
}

Status stop_runtime_for_update(App& app) {
  DesktopRuntime& desktop = app.desktop();
  const milliseconds pause = app.timings().exit_stop_poll;
  desktop.runtime_stopping.exchange(true);

  auto written = ask_runtime_to_stop(desktop);
  if (!written) return fail(written.error());
  if (!*written) {
    // A failure of this early stop is dropped: the forced stop below meets what is left.
    if (auto early = force_stop(desktop); !early) return fail(early.error());
  }

  for (int check = 0; check < kChecksBeforeForcedStop; ++check) {
    auto registered = runtime_registered(desktop);
    if (!registered) return fail(registered.error());
    if (!*registered && !desktop.supervisor_running.load()) return ok();
    std::this_thread::sleep_for(pause);
  }
  auto forced = force_stop(desktop);
  if (!forced) return fail(forced.error());
  if (!*forced) return *forced;
  for (int check = 0; check < kChecksAfterForcedStop; ++check) {
    if (!desktop.supervisor_running.load()) return ok();
    std::this_thread::sleep_for(pause);
  }
  return fail(kRuntimeNotStoppedForUpdate);
}

}  // namespace quenlark
