#pragma once

#include <optional>
#include <vector>

#include "platform/geometry.h"

namespace quenlark {

// Where a window should go, decided from what the window system reports; pure, so every case
// is tested without a desktop.
struct WindowPlacementInput {
  std::vector<platform::Display> displays;
  platform::PhysicalSize size;
  std::optional<platform::PhysicalPosition> position;  // none when it could not be read
  std::optional<platform::Display> reference;          // current display, else primary, else first
};

struct WindowPlacement {
  std::optional<platform::LogicalSize> resize_to;
  std::optional<platform::PhysicalPosition> move_to;
};

// A window is on screen when some display shows at least 96 pixels of its width and 24 pixels of
// its title strip (its top 64 pixels).
bool is_window_on_screen(const std::vector<platform::Display>& displays, platform::PhysicalSize size,
                         platform::PhysicalPosition position);

// Resizes a window that is too small or too large for its display and centres it; centres a
// window that is off screen; leaves every other window alone.
WindowPlacement place_window_on_screen(const WindowPlacementInput& input);

}  // namespace quenlark
