#include "host/lifecycle_seams.h"

#include "host/app.h"

namespace quenlark {

Status register_renderer_recovery(App&, platform::Window&) {
  // Renderer recovery is not built yet: nothing watches the web view, and nothing claims to.
  return ok();
}

void spawn_renderer_recovery_watchdog(App&) {
  // No watchdog exists yet; no task is started.
}

}  // namespace quenlark
