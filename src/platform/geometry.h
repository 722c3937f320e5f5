#pragma once

#include <cstdint>

namespace quenlark::platform {

// Device pixels.
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

// Pixels before the display's scale factor is applied.
// Where a window stands, or comes back to when it is neither maximized nor full screen: the
// corner of its frame and its own size, without the frame.
struct NormalPlacement {
  PhysicalPosition position;
  PhysicalSize size;
  friend bool operator==(const NormalPlacement&, const NormalPlacement&) = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// One monitor: its place on the desktop in device pixels and its scale factor.
struct Display {
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
  friend bool operator==(const Display&, const Display&) = default;
};

}  // namespace quenlark::platform
