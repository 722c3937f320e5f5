#include "windows/window_operations.h"

#include "shared/app.h"
#include "shared/kept_runtime_event.h"
#include "shared/window_labels.h"
#include "windows/renderer_recovery.h"
#include "windows/window_placement.h"

namespace quenlark {
namespace {

constexpr std::string_view tray_tooltip = "Quenlark";

// The display a window is placed against: its own, else the primary, else the first.
std::optional<platform::Display> reference_display(platform::WindowSystem& windows,
                                                   const platform::Window& window,
                                                   const std::vector<platform::Display>& displays) {
  if (auto current = window.current_display(); current && *current) return **current;
  if (auto primary = windows.primary_display()) return primary;
  return displays.front();
}

bool reports_true(const Result<bool>& answer) { return answer && *answer; }

// An enlarged window stands where the screen puts it; the place it comes back to is the one the
// person gave it, which the target takes as its own, so that it too comes back there and is kept
// there.
void give_normal_place(platform::Window& source, platform::Window& target) {
  const auto normal = source.normal_placement();
  if (!normal || !*normal) return;
  (void)target.set_position((*normal)->position);
  (void)target.set_inner_size((*normal)->size);
}

void give_outer_place(platform::Window& source, platform::Window& target) {
  if (auto position = source.outer_position()) (void)target.set_position(*position);
  if (auto size = source.outer_size()) (void)target.set_size(*size);
}

}  // namespace

void keep_window_on_screen(platform::WindowSystem& windows, platform::Window& window) {
  // A window maximized one way is as tall or as wide as the screen on purpose.
  if (reports_true(window.is_maximized()) || reports_true(window.is_maximized_one_way())) return;
  WindowPlacementInput input;
  input.displays = windows.displays();
  if (input.displays.empty()) return;
  const auto size = window.outer_size();
  if (!size) return;
  input.size = *size;
  if (auto position = window.outer_position()) input.position = *position;
  input.reference = reference_display(windows, window, input.displays);

  const WindowPlacement placement = place_window_on_screen(input);
  if (placement.resize_to) (void)window.set_logical_size(*placement.resize_to);
  if (placement.move_to) (void)window.set_position(*placement.move_to);
}

void copy_window_placement(platform::WindowSystem& windows, platform::Window& source,
                           platform::Window& target) {
  const bool maximized = reports_true(source.is_maximized());
  if (!maximized && reports_true(source.is_minimized())) {
    keep_window_on_screen(windows, target);
    return;
  }
  (void)target.unmaximize();
  if (maximized || reports_true(source.is_maximized_one_way()) || reports_true(source.is_fullscreen()))
    give_normal_place(source, target);
  else
    give_outer_place(source, target);
  keep_window_on_screen(windows, target);
  if (maximized) (void)target.maximize();
}

Status reveal_window(platform::WindowSystem& windows, platform::Window& window) {
  if (auto restored = window.unminimize(); !restored)
    return fail("Quenlark could not restore its window: " + restored.error());
  keep_window_on_screen(windows, window);
  if (auto shown = window.show(); !shown) return fail("Quenlark could not show its window: " + shown.error());
  (void)window.set_focus();
  return ok();
}

void show_main_window(App& app) {
  {
    auto tray = app.tray().lock();
    if (*tray) (void)(*tray)->set_tooltip(tray_tooltip);
  }
  auto window = app.windows().find_window(runtime_workspace_label);
  if (!window) window = app.windows().find_window(agent_control_label);
  if (!window) return;
  (void)reveal_window(app.windows(), *window);
}

void close_workspace_window(App& app) {
  // Before the launcher can come back and listen: it must not be told of a ready workspace.
  forget_kept_workspace_ready(app.desktop());
  auto window = app.windows().find_window(runtime_workspace_label);
  if (!window) return;
  app.desktop().close_allowed.store(true);
  if (window->close()) {
    unregister_renderer(app.desktop(), runtime_workspace_label);
  } else {
    app.desktop().close_allowed.store(false);
  }
}

void show_launcher_in_place_of_workspace(App& app, const LauncherAddress& address) {
  DesktopRuntime& desktop = app.desktop();
  desktop.workspace_presented.store(false);
  lock_trusted_origin_state(desktop)->reset();
  const std::optional<std::string> launcher_url = *lock_launcher_url_state(desktop);

  auto workspace = app.windows().find_window(runtime_workspace_label);
  auto launcher = app.windows().find_window(agent_control_label);
  if (workspace && launcher) copy_window_placement(app.windows(), *workspace, *launcher);
  close_workspace_window(app);
  if (!launcher || !launcher_url) return;
  if (auto target = address(*launcher_url)) (void)launcher->navigate(*target);
  (void)reveal_window(app.windows(), *launcher);
}

std::string strip_url_fragment(std::string_view url) {
  return std::string(url.substr(0, url.find('#')));
}

}  // namespace quenlark
