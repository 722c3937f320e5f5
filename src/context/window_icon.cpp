#include "context/window_icon.h"

namespace quenlark {

std::span<const std::uint8_t> default_window_icon_rgba();  // generated from icons/32x32.png

WindowIcon default_window_icon() { return WindowIcon{default_window_icon_rgba(), 32, 32}; }

}  // namespace quenlark
