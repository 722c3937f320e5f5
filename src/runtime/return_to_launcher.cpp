#include "runtime/return_to_launcher.h"

#include <optional>

#include "host/app.h"
#include "host/window_labels.h"
#include "host/window_operations.h"

namespace quenlark {

void return_to_launcher(App& app) {
  DesktopRuntime& desktop = app.desktop();
  desktop.workspace_presented.store(false);
  lock_trusted_origin_state(desktop)->reset();
  const std::optional<std::string> launcher_url = *lock_launcher_url_state(desktop);

  auto workspace = app.windows().find_window(runtime_workspace_label);
  auto launcher = app.windows().find_window(agent_control_label);
  if (workspace && launcher) copy_window_placement(app.windows(), *workspace, *launcher);
  close_workspace_window(app);
  if (!launcher || !launcher_url) return;
  (void)launcher->navigate(*launcher_url);
  (void)reveal_window(app.windows(), *launcher);
}

std::string copy_string(std::string_view text) { return std::string(text); }

}  // namespace quenlark
