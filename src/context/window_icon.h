#pragma once

#include <cstdint>
#include <span>

namespace quenlark {

// Straight (not premultiplied) 8-bit RGBA, rows from top to bottom. Refers to constant data.
struct WindowIcon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The 32 by 32 image of icons/32x32.png, decoded when the host was built.
WindowIcon default_window_icon();

}  // namespace quenlark
