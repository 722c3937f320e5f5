#pragma once

#include <optional>
#include <vector>

#include "platform/geometry.h"

typedef struct _GdkMonitor GdkMonitor;

namespace quenlark::platform::gtk {

// A monitor's work area (the desktop less panels and docks) in device pixels, and its scale.
// Windows are placed within work areas, so that is the area the host is told about.
Display display_of(GdkMonitor* monitor);

std::vector<Display> gdk_displays();
std::optional<Display> gdk_primary_display();

}  // namespace quenlark::platform::gtk
