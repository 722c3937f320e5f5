// What a window goes by as its state while someone has asked the window manager to maximize it or
// make it full screen and the manager has not yet told it so, the place it comes back to, and
// what is still to be asked of it as it is shown.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/gtk/window_placing.h"

namespace quenlark::platform::gtk {
namespace {

using Action = StateRequest::Action;
constexpr ManagedState normal{};
constexpr ManagedState maximized{true, true};
constexpr ManagedState maximized_vertically{true, false};
constexpr ManagedState full_screen{false, false, true};
constexpr ManagedState minimized{false, false, false, true};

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

// What the display tells, one event after another, in the order a window manager sends it.
struct Told {
  enum class Kind { edge, size, request, state, no_answer } kind;
  int x = 0, y = 0;
  StateRequest request{};
  ManagedState state{};
};
Told edge(int x, int y) { return {Told::Kind::edge, x, y}; }
Told size(int width, int height) { return {Told::Kind::size, width, height}; }
Told asked(StateRequest request) { return {Told::Kind::request, 0, 0, request}; }
Told state(ManagedState told) { return {Told::Kind::state, 0, 0, {}, told}; }
// The window has waited for the window manager's answer as long as it waits.
Told no_answer() { return {Told::Kind::no_answer}; }

// The place a window comes back to is the last one told while it stood as it is, however late
// the window hears the events, and whichever a window manager sends first: the state, or the
// moves and sizes that come with it.
TEST(WindowPlacingTest, TheNormalPlaceIsTheLastOneToldWhileTheWindowStoodAsItIs) {
  const NormalPlacement persons{{301, 203}, {900, 600}};
  struct Case {
    const char* what;
    std::vector<Told> events;
    std::optional<NormalPlacement> expected;
  };
  const Case cases[] = {
      {"state told before its size (openbox)",
       {edge(100, 100), size(400, 300), edge(301, 203), size(900, 600), asked({Action::add, full_screen}),
        state(full_screen), size(1920, 1080), edge(0, 0)},
       persons},
      {"moves on the way, state told last (fluxbox)",
       {edge(301, 203), size(900, 600), asked({Action::add, full_screen}), edge(0, 0), size(1920, 1080),
        state(full_screen)},
       persons},
      {"maximized by the window manager's own hand",
       {edge(301, 203), size(900, 600), state(maximized), edge(0, 0), size(1920, 1041)},
       persons},
      {"back from full screen",
       {edge(0, 0), size(400, 300), asked({Action::add, full_screen}), state(full_screen), size(1920, 1080),
        asked({Action::remove, full_screen}), state(normal), edge(301, 203), size(1920, 1080), size(900, 600)},
       persons},
      {"a request withdrawn before its answer",
       {edge(0, 0), size(400, 300), asked({Action::add, maximized}), asked({Action::remove, maximized}),
        edge(301, 203), size(900, 600)},
       persons},
      {"enlarged from the first", {state(maximized), edge(0, 0), size(1920, 1041)}, std::nullopt},
      {"maximized one way by the window manager's own hand",
       {edge(301, 203), size(900, 600), state(maximized_vertically), edge(301, 0), size(900, 2135)},
       persons},
      {"maximize asked one way, moves on the way",
       {edge(301, 203), size(900, 600), asked({Action::add, maximized_vertically}), edge(301, 0), size(900, 2135),
        state(maximized_vertically)},
       persons},
      {"a request no answer follows, then the person's move",
       {edge(0, 0), size(400, 300), asked({Action::add, full_screen}), edge(301, 203), size(900, 600), no_answer()},
       persons},
      {"minimized, the window manager's animation on the way",
       {edge(301, 203), size(900, 600), state(minimized), edge(882, 2473), size(40, 20), edge(467, 852),
        size(900, 600)},
       persons},
      {"back from minimized and moved",
       {edge(0, 0), size(900, 600), state(minimized), edge(882, 2473), state(normal), edge(301, 203)},
       persons},
  };
  for (const Case& c : cases) {
    WindowPlacing placing;
    placing.mapped();
    ManagedState standing{};
    for (const Told& told : c.events) {
      switch (told.kind) {
        case Told::Kind::edge: placing.edge_told({told.x, told.y}); break;
        case Told::Kind::size: placing.size_told({told.x, told.y}); break;
        case Told::Kind::request: placing.state_asked(told.request, standing); break;
        case Told::Kind::state:
          standing = told.state;
          placing.state_told(told.state);
          break;
        case Told::Kind::no_answer: placing.answer_wait_over(); break;
      }
    }
    EXPECT_EQ(placing.normal_place(), c.expected) << c.what;
  }
}

// Where a window asked to stand is shown: told there before it is mapped, it stands as asked, and
// a move the person makes the moment it shows is theirs; told elsewhere, or not told since the
// window manager put it in its frame, the place is still to be asked.
TEST(WindowPlacingTest, AWindowToldWhereAskedAsItIsShownStandsAsAsked) {
  const PhysicalPosition asked{301, 203};
  struct Case {
    const char* what;
    std::vector<std::optional<DeviceCorner>> edges;  // nothing: put in the window manager's frame
    bool still_asked;
  };
  const Case cases[] = {
      {"framed, then told where asked", {DeviceCorner{0, 0}, std::nullopt, DeviceCorner{301, 203}}, false},
      {"put elsewhere by the window manager", {std::nullopt, DeviceCorner{0, 0}}, true},
      {"framed, and its frame's place not told", {DeviceCorner{301, 203}, std::nullopt}, true},
      {"nothing told", {}, true},
  };
  for (const Case& c : cases) {
    WindowPlacing placing;
    placing.ask_position(asked);
    for (const auto& edge : c.edges) {
      if (edge) placing.edge_told(*edge);
      else placing.reparented();
    }
    placing.mapped();
    EXPECT_EQ(placing.asked_position().has_value(), c.still_asked) << c.what;
    // The person's move after that leaves nothing asked behind that would undo it.
    placing.edge_told({520, 379});
    EXPECT_EQ(placing.asked_position().has_value(), c.still_asked) << c.what;
  }
}

TEST(WindowPlacingTest, AWindowMaximizedOffTheScreenIsMaximizedOnceItIsShown) {
  WindowPlacing placing;
  EXPECT_TRUE(placing.maximize_once_shown());
  EXPECT_FALSE(placing.maximize_due());
  placing.mapped();
  EXPECT_TRUE(placing.maximize_due());
  EXPECT_FALSE(placing.maximize_due());
  EXPECT_FALSE(placing.maximize_once_shown());

  WindowPlacing withdrawn;
  withdrawn.maximize_once_shown();
  withdrawn.maximize_withdrawn();
  withdrawn.mapped();
  EXPECT_FALSE(withdrawn.maximize_due());
}

}  // namespace
}  // namespace quenlark::platform::gtk
