#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "platform/window_system.h"
#include "shared/desktop_runtime.h"

namespace quenlark {

class App;

inline constexpr const char* recovery_hook_unscheduled_text =
    "The web view recovery hook could not be scheduled.";

// A request to recover one registration: from the web view's failure hook, or from the
// watchdog when the page went silent.
struct RecoveryRequest {
  std::string label;
  std::uint64_t generation = 0;
  bool process_failed = false;
  // For a silence the watchdog found: the page's last sign of life it saw. The watchdog looks
  // again before the window thread has acted on its last look, so one silence can be reported
  // more than once; a report is stale once the page has been seen since (a heartbeat, the
  // reload, a deferral), and spends nothing of its budget.
  std::optional<MonotonicInstant> silent_since;
};

// Watches the window's web view from now on, under a new generation: any earlier registration
// of its label is replaced and its snapshot forgotten. The failure hook is installed later, on
// the main thread.
Status register_renderer_recovery(App& app, platform::Window& window);

// Stops watching a web view; a poisoned registry leaves it as it is.
void unregister_renderer(DesktopRuntime& runtime, std::string_view label);

// Main thread: subscribes the registration to its web view's process failures. When the window
// or its web view is gone, the registration is dropped and the miss recorded.
void install_renderer_failure_hook(App& app, const std::string& label, std::uint64_t generation);

// What the web view's failure hook does: every kind of failure starts the same recovery.
void on_renderer_process_failed(App& app, const std::string& label, std::uint64_t generation);

// Queues the recovery of a failed web view on the main thread; a refused post is dropped.
void post_renderer_process_failure(App& app, std::string label, std::uint64_t generation);

// Main thread: the one decision on a failed or silent web view. A process failure always
// counts; silence only while the user can see the window. The first counted failure of a
// registration loads the page anew (a silent one in a new content process); the next one gives
// it up and falls back to the launcher.
void recover_renderer(App& app, const RecoveryRequest& request);

}  // namespace quenlark
