/*
 * Brings the person back from a failed workspace to the launcher. It clears the presented flag and
 * resets the origin state kept under its lock, copies the workspace's placement onto the launcher,
 * and closes the workspace. When both the launcher and a stored launcher URL exist, it points the
 * launcher at that URL with its query replaced by desktop=recovery and reveals it. A navigation
 * failure is ignored.
 */
#include "host/launcher_fallback.h"

#include <optional>
#include <string>

#include "core/url.h"
#include "host/app.h"
#include "host/window_labels.h"
#include "host/window_operations.h"

namespace quenlark {
namespace {

std::optional<std::string> recovery_launcher_url(const std::string& launcher_url) {
  auto url = Url::parse(launcher_url);
  if (!url) return std::nullopt;
  // The launcher's other pairs describe a start that is over; only the recovery mode is told.
  set_query_pairs(*url, {{"desktop", "recovery"}});
  return url->href();
}

}  // namespace

void fall_back_to_launcher(App& app) {
  DesktopRuntime& desktop = app.desktop();
  desktop.workspace_presented.store(false);
  lock_trusted_origin_state(desktop)->reset();

  auto workspace = app.windows().find_window(runtime_workspace_label);
  auto launcher = app.windows().find_window(agent_control_label);
  // The placement is copied while the workspace window still exists, since it is closed on the
  // next line.
  if (workspace && launcher) copy_window_placement(app.windows(), *workspace, *launcher);
  close_workspace_window(app);

  const std::optional<std::string> launcher_url = *lock_launcher_url_state(desktop);
  if (!launcher || !launcher_url) return;
  // If the stored URL no longer parses, the launcher is revealed on whatever page it already
  // shows.
  if (auto target = recovery_launcher_url(*launcher_url)) (void)launcher->navigate(*target);
  (void)reveal_window(app.windows(), *launcher);
}

}  // namespace quenlark
