#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/tray.h"

namespace quenlark {

class App;

inline constexpr std::string_view tray_id = "quenlark-worker";
inline constexpr std::string_view tray_open_item = "quenlark-worker-open";
inline constexpr std::string_view tray_quit_item = "quenlark-worker-quit";

// Puts the notification-area icon in place for the life of the application. A desktop without
// a notification area is an error of the system's own.
Status build_tray(App& app);

// "Open Quenlark" brings the main window forward; "Quit Quenlark" asks the pages to save first
// when a main window exists, and quits without asking when none does.
void on_tray_menu_event(App& app, std::string_view item_id);

// A left click (released) or a double click brings the main window forward.
void on_tray_icon_event(App& app, platform::TrayClick click);

}  // namespace quenlark
