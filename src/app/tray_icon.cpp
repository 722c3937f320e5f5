/*
 * Builds the notification-area icon with an "Open" and a "Quit" menu item and routes its events to
 * the window operations. build_tray needs the app's tray system and stores the created icon in the
 * slot app.tray() guards. Both callbacks keep a reference to the App, so the App must outlive the
 * icon. Menu items and clicks that match nothing are ignored.
 */
#include "app/tray_icon.h"

#include "context/window_icon.h"
#include "runtime/close_guard.h"
#include "shared/app.h"
#include "windows/window_operations.h"

namespace quenlark {

namespace {

// The same pixels as the default window icon of the application context.
platform::IconImage tray_image() {
  // The icon's RGBA bytes are put into a new vector, so the tray options own their pixel buffer.
  const WindowIcon icon = default_window_icon();
  return platform::IconImage{icon.width, icon.height,
                             std::vector<std::uint8_t>(icon.rgba.begin(), icon.rgba.end())};
}

}  // namespace

Status build_tray(App& app) {
  platform::TraySystem* system = app.tray_system();
  // Without a tray system nothing is built and the caller gets a failure status.
  if (!system) return fail("The system has no notification area for Quenlark's icon.");
  platform::TrayOptions options;
  options.id = std::string(tray_id);
  options.tooltip = "Quenlark";
  options.icon = tray_image();
  options.menu = {{std::string(tray_open_item), "Open Quenlark"},
                  {std::string(tray_quit_item), "Quit Quenlark"}};
  // Both lambdas capture the App by reference, so the App must stay alive for as long as the
  // platform can call them.
  options.on_menu_item = [&app](const std::string& item) { on_tray_menu_event(app, item); };
  options.on_click = [&app](platform::TrayClick click) { on_tray_icon_event(app, click); };
  auto icon = system->create_tray(std::move(options));
  // A creation failure passes the platform's message on; on success the icon is written through
  // the handle that lock() returns.
  if (!icon) return fail(icon.error());
  *app.tray().lock() = std::move(*icon);
  return ok();
}

void on_tray_menu_event(App& app, std::string_view item_id) {
  // Ids are compared with the same constants given to the menu; any other id falls through and
  // does nothing.
  if (item_id == tray_open_item) return show_main_window(app);
  if (item_id == tray_quit_item) quit_from_tray(app);
}

void on_tray_icon_event(App& app, platform::TrayClick click) {
  // Right clicks and any other click kind are ignored.
  if (click == platform::TrayClick::left || click == platform::TrayClick::double_click)
    show_main_window(app);
}

}  // namespace quenlark
