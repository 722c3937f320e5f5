#pragma once

#include <optional>
#include <vector>

#include "core/main_thread.h"
#include "platform/geometry.h"

typedef struct _GdkMonitor GdkMonitor;

namespace quenlark::platform::gtk {

// A monitor's work area (the desktop less panels and docks) in device pixels, and its scale.
// Windows are placed within work areas, so that is the area the host is told about. Each reads
// the display, so each runs on the window thread alone.
Display display_of(const MainThreadExecutor& window_thread, GdkMonitor* monitor);

std::vector<Display> gdk_displays(const MainThreadExecutor& window_thread);
std::optional<Display> gdk_primary_display(const MainThreadExecutor& window_thread);

}  // namespace quenlark::platform::gtk
