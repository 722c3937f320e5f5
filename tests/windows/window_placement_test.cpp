/*
 * Checks place_window_on_screen and is_window_on_screen against two displays, one 1920 x 1080 at
 * scale 1.0 and one 1366 x 728 at scale 1.5. Each placement case passes the display list, the
 * window's physical size, its position (or nullopt when it cannot be read) and the reference
 * display. Each case then inspects the optional logical resize and the optional physical move that
 * come back. Together the cases pin the shrink-to-fit rule, the centring arithmetic, the on-screen
 * thresholds and the empty result when nothing needs doing or no display exists.
 */
#include <gtest/gtest.h>

#include "windows/window_placement.h"

namespace quenlark {
namespace {

using platform::Display;
using platform::LogicalSize;
using platform::PhysicalPosition;
using platform::PhysicalSize;

// Each display is an origin, a physical size and a scale factor.
const Display full_hd{{0, 0}, {1920, 1080}, 1.0};
const Display laptop_at_150{{0, 0}, {1366, 728}, 1.5};

TEST(WindowPlacementTest, TooTallWindowIsResizedToThePreferredSizeAndCentred) {
  const auto placement = place_window_on_screen({{full_hd}, {1200, 1000}, PhysicalPosition{10, 10}, full_hd});
  ASSERT_TRUE(placement.resize_to);
  // A height of 1000 leaves the window too tall for 1080 rows, so it takes 1120 x 700, and
  // centring gives (1920 - 1120) / 2 = 400 and (1080 - 700) / 2 = 190.
  EXPECT_EQ(*placement.resize_to, (LogicalSize{1120, 700}));
  EXPECT_EQ(placement.move_to, (PhysicalPosition{400, 190}));
}

TEST(WindowPlacementTest, NarrowWindowOnAScaledSmallDisplayFillsWhatFits) {
  const auto placement =
      place_window_on_screen({{laptop_at_150}, {900, 600}, PhysicalPosition{0, 0}, laptop_at_150});
  ASSERT_TRUE(placement.resize_to);
  // The resize is logical: 1302 physical columns at scale 1.5 are 868 logical ones, and 655 rows
  // are about 436.7.
  EXPECT_DOUBLE_EQ(placement.resize_to->width, 1302 / 1.5);
  EXPECT_DOUBLE_EQ(placement.resize_to->height, 655 / 1.5);
  // Centred with the physical size 1302 x 655.
  EXPECT_EQ(placement.move_to, (PhysicalPosition{(1366 - 1302) / 2, (728 - 655) / 2}));
}

TEST(WindowPlacementTest, AWindowThatAlreadyFillsASmallScaledDisplayStaysWhereItIs) {
  // The smallest usable height (720) exceeds the largest that fits (655); the fitted window
  // must not be resized and recentred on every reveal.
  const auto placement =
      place_window_on_screen({{laptop_at_150}, {1302, 655}, PhysicalPosition{5, 5}, laptop_at_150});
  EXPECT_FALSE(placement.resize_to);
  EXPECT_FALSE(placement.move_to);
}

TEST(WindowPlacementTest, OnScreenRules) {
  const struct {
    const char* name;
    PhysicalSize size;
    PhysicalPosition position;
    // A window counts as on screen from 96 visible columns across and a 24-row strip down. The
    // short-window rows show the 24-row rule holds even when the whole height overlaps: at -36, 60
    // rows leave 24 visible, and at -37 only 23.
    bool on_screen;
  } cases[] = {
      {"fully inside", {1000, 700}, {100, 100}, true},
      {"96 pixels visible on the right edge", {1000, 700}, {1920 - 96, 100}, true},
      {"95 pixels visible on the right edge", {1000, 700}, {1920 - 95, 100}, false},
      {"title strip 24 pixels visible at the bottom", {1000, 700}, {100, 1080 - 24}, true},
      {"title strip 23 pixels visible at the bottom", {1000, 700}, {100, 1080 - 23}, false},
      {"above the display", {1000, 700}, {100, -60}, false},
      {"short window overlaps through its full height", {1000, 60}, {100, -36}, true},
      {"short window with too little height left", {1000, 60}, {100, -37}, false},
  };
  for (const auto& row : cases)
    EXPECT_EQ(is_window_on_screen({full_hd}, row.size, row.position), row.on_screen) << row.name;
}

TEST(WindowPlacementTest, OffScreenWindowIsCentredWithItsOwnSize) {
  // 95 pixels on the only display (the one it was on has gone): centred on the reference.
  const auto placement = place_window_on_screen({{full_hd}, {1000, 700}, PhysicalPosition{1825, 100}, full_hd});
  EXPECT_FALSE(placement.resize_to);
  // Position 1825 leaves 95 columns visible, one short of 96, so the window is off screen;
  // centring its unchanged 1000 x 700 gives (460, 190).
  EXPECT_EQ(placement.move_to, (PhysicalPosition{460, 190}));
}

TEST(WindowPlacementTest, UnreadablePositionCountsAsOffScreen) {
  const auto placement = place_window_on_screen({{full_hd}, {1000, 700}, std::nullopt, full_hd});
  EXPECT_EQ(placement.move_to, (PhysicalPosition{460, 190}));
}

TEST(WindowPlacementTest, VisibleWindowOfAUsableSizeIsLeftAlone) {
  const auto placement = place_window_on_screen({{full_hd}, {1000, 700}, PhysicalPosition{50, 50}, full_hd});
  EXPECT_FALSE(placement.resize_to);
  EXPECT_FALSE(placement.move_to);
}

TEST(WindowPlacementTest, NoDisplaysMeansNothingToDo) {
  const auto placement = place_window_on_screen({{}, {100, 100}, PhysicalPosition{0, 0}, std::nullopt});
  EXPECT_FALSE(placement.resize_to);
  EXPECT_FALSE(placement.move_to);
}

}  // namespace
}  // namespace quenlark
