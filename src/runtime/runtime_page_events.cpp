/*
 * Tells pages about the runtime and brings up the workspace. emit_runtime_event builds the message
 * and, on the main thread, keeps it as the latest event and emits it to every window.
 * catch_up_runtime_listener replays the kept message to a late listener. present_workspace claims
 * workspace_presented, swaps the workspace in for the launcher on the main thread, and then
 * announces workspace_ready.
 */
#include "runtime/runtime_page_events.h"

#include "shared/app.h"
#include "shared/kept_runtime_event.h"
#include "shared/window_labels.h"
#include "windows/window_operations.h"

namespace quenlark {
namespace {

Status show_in_place_of_launcher(App& app, platform::Window& workspace) {
  auto launcher = app.windows().find_window(agent_control_label);
  // Placement is copied before the reveal, so the workspace appears where the launcher was.
  if (launcher) copy_window_placement(app.windows(), *launcher, workspace);
  if (auto revealed = reveal_window(app.windows(), workspace); !revealed) return revealed;
  if (launcher) {
    if (auto hidden = launcher->hide(); !hidden)
      return fail("Quenlark could not finish opening its workspace: " + hidden.error());
  }
  return ok();
}

}  // namespace

void emit_runtime_event(App& app, std::string_view event, const json& payload) {
  json message = payload.is_object() ? payload : json::object();
  message["event"] = std::string(event);
  (void)app.tasks().run_on_main([&] {
    keep_runtime_event(app.desktop(), message);
    (void)app.windows().emit_all(runtime_page_event, message);
  });
}

void catch_up_runtime_listener(App& app, platform::Window& page, std::uint64_t listener) {
  if (auto kept = kept_runtime_event(app.desktop()))
    (void)page.emit_to_listener(runtime_page_event, listener, *kept);
}

Status present_workspace(App& app, platform::Window& workspace) {
  if (!claim_flag(app.desktop().workspace_presented)) return ok();
  auto shown = app.tasks().run_on_main([&] { return show_in_place_of_launcher(app, workspace); });
  // A main-thread task that could not run is turned into an error.
  const Status outcome = shown ? *shown : fail("Quenlark could not show its window: the event loop has ended");
  if (!outcome) {
    // Releasing the flag lets a later attempt present the workspace again.
    app.desktop().workspace_presented.store(false);
    return outcome;
  }
  emit_runtime_event(app, "recovered", json{{"stage", "workspace_ready"}});
  return ok();
}

}  // namespace quenlark
