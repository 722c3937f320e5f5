/*
 * Decides whether a window should be resized, moved, or left alone, using the displays and the
 * window's physical size and position. place_window_on_screen takes the reference display, or the
 * first listed one if there is none. From that display it derives the smallest and largest usable
 * physical sizes. A window whose size falls outside them gets a new logical size and a position
 * that centres it. A window whose size fits but which is not visibly on any display, as judged by
 * is_window_on_screen, is only recentred. Arithmetic runs in 64-bit integers and is saturated to
 * 32-bit coordinates at the end.
 */
#include "windows/window_placement.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quenlark {
namespace {

constexpr std::int64_t min_visible_width = 96;
constexpr std::int64_t min_visible_strip = 24;
constexpr std::int64_t title_strip_height = 64;
constexpr double preferred_logical_width = 1120;
constexpr double preferred_logical_height = 700;

// Rounds to a whole pixel, then clamps into [0, 4294967295] so the cast cannot overflow; a
// negative value becomes 0. For example, 0.9 * 1081 = 972.9 gives 973.
std::int64_t round_to_pixels(double value) {
  const double rounded = std::round(value);  // halves away from zero
  return static_cast<std::int64_t>(std::clamp(rounded, 0.0, 4'294'967'295.0));
}

// Saturates to the int32 range, so an extreme result becomes the nearest representable coordinate
// instead of wrapping.
std::int32_t clamp_coordinate(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// A box larger than the area gets a negative offset: area x 0, width 1000, box 1200 gives x -100.
// Division truncates toward zero, so an odd difference loses half a pixel.
platform::PhysicalPosition centred(const platform::Display& area, std::int64_t width, std::int64_t height) {
  const std::int64_t ax = area.position.x;
  const std::int64_t ay = area.position.y;
  const std::int64_t aw = area.size.width;
  const std::int64_t ah = area.size.height;
  return {clamp_coordinate(ax + (aw - width) / 2), clamp_coordinate(ay + (ah - height) / 2)};
}

}  // namespace

bool is_window_on_screen(const std::vector<platform::Display>& displays, platform::PhysicalSize size,
                         platform::PhysicalPosition position) {
  const std::int64_t x = position.x;
  const std::int64_t y = position.y;
  const std::int64_t w = size.width;
  // Only the top of the window counts vertically, at most 64 pixels. A window under 24 pixels tall
  // can never reach the required strip, so it is never on screen.
  const std::int64_t strip = std::min<std::int64_t>(size.height, title_strip_height);
  return std::any_of(displays.begin(), displays.end(), [&](const platform::Display& display) {
    const std::int64_t ax = display.position.x;
    const std::int64_t ay = display.position.y;
    const std::int64_t aw = display.size.width;
    const std::int64_t ah = display.size.height;
    // These are overlap lengths, negative when the spans miss. For example, display 0..1920 and
    // window x 1880, width 800 give min(1920, 2680) - max(0, 1880) = 40, which is below 96.
    const std::int64_t horizontal = std::min(ax + aw, x + w) - std::max(ax, x);
    const std::int64_t vertical = std::min(ay + ah, y + strip) - std::max(ay, y);
    return horizontal >= min_visible_width && vertical >= min_visible_strip;
  });
}

WindowPlacement place_window_on_screen(const WindowPlacementInput& input) {
  // With no displays there is nothing to place against, so the result proposes no change.
  if (input.displays.empty()) return {};
  const platform::Display& area = input.reference ? *input.reference : input.displays.front();
  // A scale below 1 counts as 1, so the minimums are at least 640x480 unless the maximum is
  // smaller.
  const double scale = std::max(area.scale_factor, 1.0);
  const std::int64_t aw = area.size.width;
  const std::int64_t ah = area.size.height;

  // Keeps a 64-pixel margin but never goes below 320: a width of 1920 gives 1856, and a width of
  // 300 gives 320.
  const std::int64_t max_width = std::max<std::int64_t>(std::max<std::int64_t>(aw - 64, 0), 320);
  const std::int64_t max_height = std::max<std::int64_t>(round_to_pixels(0.9 * static_cast<double>(ah)), 240);
  // On a small display at a high scale the smallest usable size can exceed the largest that
  // fits; the largest then counts as usable, or every reveal would resize and recentre the
  // window it had already fitted.
  const std::int64_t min_width = std::min(round_to_pixels(640 * scale), max_width);
  const std::int64_t min_height = std::min(round_to_pixels(480 * scale), max_height);

  const std::int64_t w = input.size.width;
  const std::int64_t h = input.size.height;
  // Example: a 1920x1080 display at scale 1.5 gives min 960x720 and max 1856x972. An out-of-range
  // window becomes logical min(1237.3, 1120) x min(648, 700) = 1120x648. It is then centred as
  // 1680x972 physical pixels, using the same rounding as the new size.
  if (w < min_width || w > max_width || h < min_height || h > max_height) {
    const platform::LogicalSize logical{
        std::min(static_cast<double>(max_width) / scale, preferred_logical_width),
        std::min(static_cast<double>(max_height) / scale, preferred_logical_height)};
    return {logical, centred(area, round_to_pixels(scale * logical.width),
                             round_to_pixels(scale * logical.height))};
  }
  // An unreadable position counts as off screen, so the window is recentred at its current size.
  const bool on_screen =
      input.position && is_window_on_screen(input.displays, input.size, *input.position);
  if (!on_screen) return {std::nullopt, centred(area, w, h)};
  return {};
}

}  // namespace quenlark
