// A window the person sizes and then makes full screen, maximizes (both ways or one), or
// minimizes, through the window manager, and closes so: the place and size it returns to are the
// person's, and the next start, once the window is no longer maximized, shows it there. On the program itself, on an X server of the
// test's own, read from the display as the person sees it.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include "program_window_place.h"

namespace quenlark::test {
namespace {

enum class Enlarged { full_screen, maximized, maximized_vertically, minimized };
// Whether the program hears of the person's move as it is made, or only after the window manager
// has also enlarged the window, as a program busy elsewhere does.
enum class Pace { keeps_up, behind };

struct ClosedEnlarged {
  const char* manager;
  int scale;
  Enlarged enlarged;
  Pace pace = Pace::keeps_up;

  std::string name() const {
    static const char* const names[] = {"FullScreen", "Maximized", "MaximizedVertically", "Minimized"};
    return std::string(manager) + "AtScale" + std::to_string(scale) + names[static_cast<int>(enlarged)] +
           (pace == Pace::behind ? "HeardLate" : "");
  }
  // The states the window manager is asked to add, as its own commands ask for them.
  const char* state() const {
    return enlarged == Enlarged::full_screen ? "_NET_WM_STATE_FULLSCREEN" : "_NET_WM_STATE_MAXIMIZED_VERT";
  }
  const char* other_state() const { return enlarged == Enlarged::maximized ? "_NET_WM_STATE_MAXIMIZED_HORZ" : nullptr; }
};

class ProgramClosedEnlarged : public ProgramWindowPlace, public ::testing::WithParamInterface<ClosedEnlarged> {
 protected:
  void SetUp() override {
    const ClosedEnlarged& closed = GetParam();
    ASSERT_NO_FATAL_FAILURE(use_desktop_manager(1920 * closed.scale, 1080 * closed.scale, closed.manager));
  }
};

TEST_P(ProgramClosedEnlarged, TheNextStartShowsTheWindowWhereThePersonPutItBefore) {
  const ClosedEnlarged& closed = GetParam();
  const int scale = closed.scale;
  // An odd place: at scale 2 the toolkit's own coordinates cannot say it.
  const Rect asked{301, 203, 900 * scale, 600 * scale};
  HostProgram program{json::array({shown_heartbeat_page})};
  pid_t first = 0;
  // Stopped, the program hears of nothing until it goes on, and then of everything at once.
  bool stopped = false;
  const auto stop = [&](pid_t pid) { stopped = kill(pid, SIGSTOP) == 0; };
  const auto left = closed.pace == Pace::behind ? start_and_place(program, first, scale, asked, stop)
                                                : start_and_place(program, first, scale, asked);
  if (stopped && !left) kill(first, SIGCONT);
  ASSERT_TRUE(left);
  ASSERT_EQ(stopped, closed.pace == Pace::behind);

  bool left_so = false;
  if (closed.enlarged == Enlarged::minimized) {
    display_->minimize(left->client);
    // A program that goes on a moment later hears of the minimize, and looks at the window, while
    // the window manager's animation moves its frame towards the bottom of the screen.
    if (stopped) {
      std::this_thread::sleep_for(40ms);
      kill(first, SIGCONT);
    }
    left_so = program.wait_until([&] { return !display_->viewable(left->client); }, 60s);
  } else {
    display_->change_state(left->client, true, closed.state(), closed.other_state());
    left_so = settled(program, first, [&](const Seen& seen) {
      return display_->has_state(seen.client, closed.state()) && seen.inner.height > asked.height &&
             (closed.enlarged == Enlarged::maximized_vertically || seen.inner.width > asked.width);
    }).has_value();
  }
  if (stopped) {
    ASSERT_EQ(kill(first, SIGCONT), 0);
  }
  ASSERT_TRUE(left_so);
  ASSERT_EQ(close_and_wait(program, first, left->client), 0) << program.record_text();
  const auto kept_place = kept(program);
  ASSERT_TRUE(kept_place);
  // Kept maximized only both ways: a window maximized one way comes back at the person's place.
  EXPECT_EQ(place_of(*kept_place), (Rect{left->frame.x, left->frame.y, asked.width,
                                         asked.height * (closed.enlarged == Enlarged::maximized ? -1 : 1)}))
      << "the person left the window as " << std::optional<Seen>(left) << " before it was enlarged";
  EXPECT_EQ(kept_place->fullscreen, closed.enlarged == Enlarged::full_screen);

  const pid_t next = start(program, scale);
  ASSERT_NO_FATAL_FAILURE(wait_for_heartbeats(program, 2));
  if (closed.enlarged == Enlarged::maximized) {
    const auto maximized = settled(program, next, [&](const Seen& seen) {
      return display_->has_state(seen.client, closed.state());
    });
    ASSERT_TRUE(maximized);
    display_->change_state(maximized->client, false, closed.state(), closed.other_state());
  } else if (closed.enlarged == Enlarged::maximized_vertically) {
    // Whatever the window comes back as, the person takes it out of both.
    const auto shown = settled(program, next, [](const Seen&) { return true; });
    ASSERT_TRUE(shown);
    display_->change_state(shown->client, false, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
  }
  const auto back = settled(program, next, [&](const Seen& seen) {
    return !display_->has_state(seen.client, closed.state()) &&
           !display_->has_state(seen.client, "_NET_WM_STATE_MAXIMIZED_HORZ") && seen.inner.width == asked.width &&
           seen.inner.height == asked.height && seen.frame.x == left->frame.x && seen.frame.y == left->frame.y;
  }, 30s);
  EXPECT_TRUE(back) << "the person left the window as " << std::optional<Seen>(left);
  if (back) {
    EXPECT_EQ(close_and_wait(program, next, back->client), 0) << program.record_text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    UnderEachManagerAtEachScale, ProgramClosedEnlarged,
    ::testing::Values(ClosedEnlarged{"openbox", 1, Enlarged::full_screen}, ClosedEnlarged{"openbox", 1, Enlarged::maximized},
                      ClosedEnlarged{"openbox", 2, Enlarged::full_screen}, ClosedEnlarged{"openbox", 2, Enlarged::maximized},
                      ClosedEnlarged{"fluxbox", 1, Enlarged::full_screen}, ClosedEnlarged{"fluxbox", 1, Enlarged::maximized},
                      ClosedEnlarged{"fluxbox", 2, Enlarged::full_screen}, ClosedEnlarged{"fluxbox", 2, Enlarged::maximized},
                      ClosedEnlarged{"openbox", 2, Enlarged::full_screen, Pace::behind},
                      ClosedEnlarged{"openbox", 1, Enlarged::maximized, Pace::behind},
                      ClosedEnlarged{"fluxbox", 2, Enlarged::full_screen, Pace::behind},
                      ClosedEnlarged{"fluxbox", 1, Enlarged::maximized, Pace::behind},
                      ClosedEnlarged{"openbox", 2, Enlarged::maximized_vertically},
                      ClosedEnlarged{"fluxbox", 1, Enlarged::maximized_vertically},
                      ClosedEnlarged{"openbox", 2, Enlarged::minimized},
                      ClosedEnlarged{"openbox", 2, Enlarged::minimized, Pace::behind},
                      ClosedEnlarged{"icewm", 2, Enlarged::maximized}),
    [](const auto& info) { return info.param.name(); });

}  // namespace
}  // namespace quenlark::test
