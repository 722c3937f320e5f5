#pragma once

#include <memory>
#include <string_view>

#include "core/result.h"
#include "platform/window_system.h"

namespace quenlark {

class App;

// Where the host's start-up and shutdown hand over to work of other subsystems. Each of these
// is the single place that work plugs into; until it does, the function here does nothing and
// says so, and none of them reports work as done that it did not do.

// Watches the web view for stalls and crashes.
Status register_renderer_recovery(App& app, platform::Window& window);
void spawn_renderer_recovery_watchdog(App& app);

}  // namespace quenlark
