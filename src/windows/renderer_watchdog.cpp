/*
 * Runs one background task that, once per watchdog interval, scans the renderer registry for pages
 * silent past the stall limit and posts a recovery request for each to the main thread.
 * collect_stalled_renderers scans under the registry lock; recover_renderer decides on the main
 * thread.
 */
#include "windows/renderer_watchdog.h"

#include <stop_token>

#include "core/tasks.h"
#include "shared/app.h"
#include "windows/renderer_recovery.h"

namespace quenlark {
namespace {

// A refused post drops this report; the page is found again on the next pass if it is still
// silent.
void post_stall_recovery(App& app, StalledRenderer stalled) {
  (void)app.windows().main_thread().post(
      [&app, request = stall_recovery_request(std::move(stalled))] { recover_renderer(app, request); });
}

void renderer_recovery_watchdog(App& app, std::stop_token stop) {
  DesktopRuntime& desktop = app.desktop();
  // Each pass waits one interval first; the loop ends when the wait returns false.
  while (sleep_unless_stopped(stop, app.timings().renderer_watchdog_interval)) {
    // Once the host stops the runtime its pages may go quiet on purpose, and the watch ends
    // for good, even if a later supervisor start clears the flag again.
    if (desktop.runtime_stopping.load()) return;
    const MonotonicInstant now = app.clock().monotonic_now();
    for (auto& stalled : collect_stalled_renderers(desktop.renderer_recovery, now,
                                                   app.timings().renderer_heartbeat_stall))
      post_stall_recovery(app, std::move(stalled));
  }
}

}  // namespace

void spawn_renderer_recovery_watchdog(App& app) {
  app.tasks().spawn("renderer recovery watchdog",
                    [&app](std::stop_token stop) { renderer_recovery_watchdog(app, std::move(stop)); });
}

std::vector<StalledRenderer> collect_stalled_renderers(Guarded<RendererRegistry>& registry,
                                                       MonotonicInstant now, Milliseconds stall_after) {
  std::vector<StalledRenderer> stalled;
  auto locked = registry.lock();
  if (locked.poisoned()) return stalled;
  for (const auto& [label, registration] : locked->registrations) {
    if (!registration.heartbeat_seen || registration.exhausted) continue;
    // With stall_after at 10 s and last_seen 12 s before now, the page is reported, and again on
    // each pass until last_seen moves.
    if (now - registration.last_seen >= stall_after)
      stalled.push_back({label, registration.generation, registration.last_seen});
  }
  return stalled;
}

RecoveryRequest stall_recovery_request(StalledRenderer stalled) {
  // process_failed is false, so the visibility check applies; silent_since lets a report go stale
  // once the page is seen again.
  return RecoveryRequest{std::move(stalled.label), stalled.generation, false, stalled.silent_since};
}

}  // namespace quenlark
