// What a window goes by as its state while someone has asked the window manager to maximize it or
// make it full screen, and the manager has not yet told it so.
#include <gtest/gtest.h>

#include "platform/gtk/window_placing.h"

namespace quenlark::platform::gtk {
namespace {

using Action = StateRequest::Action;
constexpr ManagedState normal{};
constexpr ManagedState maximized{true, false};
constexpr ManagedState full_screen{false, true};

struct Step {
  const char* what;
  StateRequest request;
  ManagedState standing;  // as the window manager holds the window as the request arrives
  ManagedState told_after;  // what the window manager then tells, if anything
  bool tells;
  ManagedState expected;  // what the window goes by, with the window manager's word still `normal`
};

TEST(WindowPlacingTest, AnEnlargementAskedCountsUntilTheWindowManagerAnswersIt) {
  const Step steps[] = {
      {"full screen asked, not yet told", {Action::add, full_screen}, normal, normal, false, full_screen},
      {"maximize asked, not yet told", {Action::add, maximized}, normal, normal, false, maximized},
      {"full screen toggled on", {Action::toggle, full_screen}, normal, normal, false, full_screen},
      {"full screen toggled off", {Action::toggle, full_screen}, full_screen, normal, false, normal},
      {"full screen asked and told", {Action::add, full_screen}, normal, full_screen, true, normal},
      {"maximize asked, one way told", {Action::add, maximized}, normal, normal, true, maximized},
      {"asked to stay normal", {Action::remove, full_screen}, normal, normal, false, normal},
  };
  for (const Step& step : steps) {
    WindowPlacing placing;
    placing.mapped();
    placing.state_asked(step.request, step.standing);
    if (step.tells) placing.state_told(step.told_after);
    EXPECT_EQ(placing.state_from(normal), step.expected) << step.what;
  }
}

TEST(WindowPlacingTest, AnEnlargementAskedEndsWhenItIsWithdrawnOrTheWindowLeavesTheScreen) {
  WindowPlacing withdrawn;
  withdrawn.mapped();
  withdrawn.state_asked({Action::add, full_screen}, normal);
  withdrawn.state_asked({Action::remove, full_screen}, normal);
  EXPECT_EQ(withdrawn.state_from(normal), normal);

  WindowPlacing hidden;
  hidden.mapped();
  hidden.state_asked({Action::add, maximized}, normal);
  hidden.unmapped();
  EXPECT_EQ(hidden.state_from(normal), normal);
  // The window manager's own word always stands.
  EXPECT_EQ(hidden.state_from(full_screen), full_screen);
}

}  // namespace
}  // namespace quenlark::platform::gtk
