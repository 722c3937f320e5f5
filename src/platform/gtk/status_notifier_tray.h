#pragma once

#include <string>

#include "platform/tray.h"

namespace quenlark::platform::gtk {

// The notification-area icon as a StatusNotifierItem with a com.canonical.dbusmenu menu, spoken
// directly over GIO on the session bus (or the bus at `bus_address`). Creating the icon never
// waits for the bus: the icon is published once the bus answers. It registers with the
// StatusNotifierWatcher whenever one appears, so a desktop without a tray, or without a session
// bus, still runs the host, only without its icon. Calls and callbacks run on the thread whose
// main loop runs (the main thread).
class StatusNotifierTray final : public TraySystem {
 public:
  explicit StatusNotifierTray(std::string bus_address = {});
  Result<std::unique_ptr<TrayIcon>> create_tray(TrayOptions options) override;

 private:
  std::string bus_address_;
};

}  // namespace quenlark::platform::gtk
