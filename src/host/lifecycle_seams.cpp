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

void on_agent_control_page_load(App&, std::string_view, platform::PageLoadStage) {
  // The startup proof is not built yet; no proof file is written.
}

}  // namespace quenlark
