#include "runtime/workspace_window.h"

#include <memory>

#include "core/url.h"
#include "runtime/return_to_launcher.h"
#include "runtime/runtime_page_events.h"
#include "runtime/runtime_supervisor_state.h"
#include "runtime/workspace_close_guard.h"
#include "shared/app.h"
#include "shared/command_authorization.h"
#include "shared/window_labels.h"
#include "windows/renderer_recovery.h"
#include "windows/window_operations.h"

namespace quenlark {
namespace {

constexpr platform::Rgba kWorkspaceBackground{235, 229, 214, 255};

platform::WindowOptions workspace_window_options(const std::string& workspace_url) {
  platform::WindowOptions options;
  options.label = std::string(runtime_workspace_label);
  options.url = strip_url_fragment(workspace_url);
  options.size = {1120, 700};
  options.min_size = platform::LogicalSize{640, 480};
  options.background = kWorkspaceBackground;
  // Shown by the presentation, once it has taken the launcher's place.
  options.visible = false;
  if (auto workspace = Url::parse(workspace_url))
    options.navigation_guard = [workspace = *workspace](std::string_view target) {
      return guard_workspace_navigation(workspace, target);
    };
  else
    options.navigation_guard = [](std::string_view) { return false; };
  return options;
}

// A workspace that cannot be used gives way to the launcher; the runtime keeps running.
void give_up_workspace(RuntimeSupervisor& supervisor, std::string error) {
  supervisor.last_error = std::move(error);
  close_workspace_window(supervisor.app);
  return_to_launcher(supervisor.app);
}

}  // namespace

void open_workspace_window(RuntimeSupervisor& supervisor, const std::string& workspace_url) {
  App& app = supervisor.app;
  close_workspace_window(app);
  app.desktop().workspace_presented.store(false);

  const platform::WindowOptions options = workspace_window_options(workspace_url);
  // Windows are made on the main thread only.
  auto built = app.tasks().run_on_main([&] { return app.windows().create_window(options); });
  Result<std::shared_ptr<platform::Window>> created =
      built ? std::move(*built) : fail("the event loop has ended");
  if (!created) {
    supervisor.last_error = "The private workspace could not open: " + created.error();
    return;
  }
  const std::shared_ptr<platform::Window> workspace = *created;
  // Kept under the same entry as the launcher, so the size the person gives the workspace is the
  // one the next start opens with.
  if (auto* keeper = app.window_state())
    (void)app.tasks().run_on_main([&] { keeper->track(workspace); });
  if (auto registered = register_renderer_recovery(app, *workspace); !registered)
    return give_up_workspace(supervisor,
                             "The private workspace recovery boundary could not start: " + registered.error());
  if (auto navigated = workspace->navigate(workspace_url); !navigated)
    return give_up_workspace(supervisor, "The private workspace could not navigate: " + navigated.error());
  if (auto launcher = app.windows().find_window(agent_control_label))
    copy_window_placement(app.windows(), *launcher, *workspace);
  else
    keep_window_on_screen(app.windows(), *workspace);
  install_workspace_close_guard(app, workspace);
  if (auto presented = present_workspace(app, *workspace); !presented)
    give_up_workspace(supervisor, "The private workspace could not be presented: " + presented.error());
}

}  // namespace quenlark
