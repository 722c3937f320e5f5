/*
 * Runs the host's first steps in a fixed order and stops at the first error, returning it. The
 * launcher window is built hidden, hooked for renderer recovery, navigated, kept on screen,
 * guarded against close and only then shown. Then the tray, diagnostics and the action journal
 * open and the entry is recorded. The shared desktop state then receives the agent, the resource
 * folder and the launcher URL, and finally the watchdog and the runtime supervisor start.
 */
#include "app/setup_hook.h"

#include <string>

#include "actions/action_journal.h"
#include "app/journal_set_aside_events.h"
#include "app/tray_icon.h"
#include "core/url.h"
#include "diagnostics/diagnostics_store.h"
#include "runtime/close_guard.h"
#include "runtime/supervisor_start.h"
#include "shared/app.h"
#include "shared/bundled_origin.h"
#include "shared/window_labels.h"
#include "windows/renderer_recovery.h"
#include "windows/renderer_watchdog.h"
#include "windows/window_operations.h"

namespace quenlark {

namespace {

constexpr platform::LogicalSize launcher_size{1120, 700};
constexpr platform::LogicalSize launcher_min_size{640, 480};
constexpr platform::Rgba launcher_background{235, 229, 214, 255};

Result<std::string> launcher_url() {
  // The bundled origin, a slash and the launcher page are parsed together, so a malformed
  // combination fails here, and the parsed href is what is returned.
  auto url = Url::parse(std::string(bundled_origin) + "/" + std::string(launcher_page));
  if (!url) return fail(url.error());
  return url->href();
}

Result<std::shared_ptr<platform::Window>> build_agent_control(App& app, const std::string& url) {
  platform::WindowOptions options;
  options.label = std::string(agent_control_label);
  options.url = url;
  options.size = launcher_size;
  options.min_size = launcher_min_size;
  options.background = launcher_background;
  // Shown by the reveal, once the placement kept from the last run is applied and kept on the
  // screen: a window manager places a window where it first maps it, so the launcher first
  // appears in its place rather than where a new window would go and then jumps. Nothing
  // between here and the reveal gives the event loop a turn, so no one sees it hidden.
  options.visible = false;
  auto window = app.windows().create_window(options);
  if (!window) return fail(window.error());
  // Without a window state keeper the window is not tracked, and no placement is kept for it.
  if (auto* keeper = app.window_state()) keeper->track(*window);
  return window;
}

Result<std::filesystem::path> local_data_folder(App& app) {
  const auto& folder = app.folders().local_data;
  // An empty path means the system gave no folder; both diagnostics and the journal live under
  // this one.
  if (folder.empty()) return fail("The system has no local data folder for Quenlark.");
  return folder;
}

Result<std::filesystem::path> resource_folder(App& app) {
  const auto& executable = app.folders().executable;
  if (executable.empty()) return fail("The system could not tell where Quenlark's program is.");
  // Resources are taken from the folder that holds the executable.
  return executable.parent_path();
}

}  // namespace

Status run_setup_hook(App& app) {
  auto url = launcher_url();
  if (!url) return fail(url.error());

  auto window = build_agent_control(app, *url);
  if (!window) return fail(window.error());
  // Each step returns its own status unchanged on failure, so no later step runs.
  if (auto registered = register_renderer_recovery(app, **window); !registered) return registered;
  if (auto navigated = (*window)->navigate(*url); !navigated) return navigated;
  keep_window_on_screen(app.windows(), **window);
  install_close_guard(app, *window);
  if (auto revealed = reveal_window(app.windows(), **window); !revealed) return revealed;

  if (auto tray = build_tray(app); !tray) return tray;

  auto local_data = local_data_folder(app);
  if (!local_data) return fail(local_data.error());
  // Diagnostics open before the journal, so the files set aside by the journal's opening can be
  // recorded as events straight after.
  if (auto opened = initialize_diagnostics(app.desktop().diagnostics_store, *local_data / "diagnostics");
      !opened)
    return opened;
  local_data = local_data_folder(app);
  if (!local_data) return fail(local_data.error());
  if (auto opened = open_action_journal(app.desktop().action_journal,
                                        *local_data / "actions" / "native-recovery.bin", app.clock());
      !opened)
    return opened;
  record_journal_files_set_aside(app);
  (void)record_action(app.desktop().action_journal, app.clock(), entry_action_type,
                      json{{"status", "started"}, {"stage", "process_entry"}});

  *lock_requested_agent_state(app.desktop()) = std::string(bundled_agent_id);
  auto resources = resource_folder(app);
  if (!resources) return fail(resources.error());
  *lock_resource_path_state(app.desktop()) = *resources;
  *lock_launcher_url_state(app.desktop()) = *url;

  // The watchdog starts only after the launcher state is stored, and the supervisor's status
  // becomes the hook's own result.
  spawn_renderer_recovery_watchdog(app);
  return start_runtime_supervisor(app);
}

}  // namespace quenlark
