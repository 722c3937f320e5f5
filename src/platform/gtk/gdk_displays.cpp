/*
 * Converts GDK monitors into Display values. The work area, which excludes panels and docks, is
 * multiplied by the monitor's integer scale to give device pixels. For example, a work area at (0,
 * 27) of 1280×773 at scale 2 becomes (0, 54), 2560×1546, with scale 2.0. Each function checks
 * first that it runs on the window thread.
 */
#include "platform/gtk/gdk_displays.h"

#include <gdk/gdk.h>

#include "platform/gtk/window_thread.h"

namespace quenlark::platform::gtk {

Display display_of(const MainThreadExecutor& window_thread, GdkMonitor* monitor) {
  expect_window_thread(window_thread, "display_of");
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  return Display{{area.x * scale, area.y * scale},
                 {static_cast<std::uint32_t>(area.width * scale),
                  static_cast<std::uint32_t>(area.height * scale)},
                 static_cast<double>(scale)};
}

std::vector<Display> gdk_displays(const MainThreadExecutor& window_thread) {
  expect_window_thread(window_thread, "gdk_displays");
  std::vector<Display> displays;
  GdkDisplay* display = gdk_display_get_default();
  // With no default display there are no monitors, so the list is empty; monitors that come back
  // null are skipped.
  if (!display) return displays;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i))
      displays.push_back(display_of(window_thread, monitor));
  return displays;
}

std::optional<Display> gdk_primary_display(const MainThreadExecutor& window_thread) {
  expect_window_thread(window_thread, "gdk_primary_display");
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // When no monitor is marked primary, the answer is none rather than some other monitor.
  if (!monitor) return std::nullopt;
  return display_of(window_thread, monitor);
}

}  // namespace quenlark::platform::gtk
