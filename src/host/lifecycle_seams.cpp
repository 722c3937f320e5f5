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

Status start_runtime_supervisor(App&) {
  // The supervisor is not built yet: no runtime is launched and `supervisor_running` stays
  // clear, so the launcher keeps showing that the runtime is starting.
  return ok();
}

void on_agent_control_page_load(App&, std::string_view, platform::PageLoadStage) {
  // The startup proof is not built yet; no proof file is written.
}

}  // namespace quenlark
