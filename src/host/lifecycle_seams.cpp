#include "host/lifecycle_seams.h"

#include "host/app.h"
#include "runtime/runtime_exit_shutdown.h"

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

platform::CloseDecision on_close_requested(App&, const std::shared_ptr<platform::Window>&,
                                           const platform::WindowEvent&) {
  // Without the save-before-close handshake there is nothing to wait for: every close passes,
  // and `close_allowed` is left for the guard that will consume it.
  return platform::CloseDecision::allow;
}

void request_app_close(App&, const std::shared_ptr<platform::Window>&) {
  // The save-before-close handshake is not built yet: no page is asked and nothing closes.
}

void quit_without_flush_task(App& app) {
  // No page is open to save anything, so both save outcomes are false.
  shutdown_runtime_for_exit(app, false, false);
}

void on_agent_control_page_load(App&, std::string_view, platform::PageLoadStage) {
  // The startup proof is not built yet; no proof file is written.
}

}  // namespace quenlark
