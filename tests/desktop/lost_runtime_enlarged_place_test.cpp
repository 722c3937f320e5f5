// The runtime lost while the person has the workspace maximized or full screen: the launcher that
// comes back in its stead returns to, and keeps for the next start, the place and size the person
// gave the workspace, not a place of its own from before. On the program itself, on an X server of
// the test's own, read from the display as the person sees it.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "program_window_place.h"

namespace quenlark::test {
namespace {

enum class Enlarged { full_screen, maximized };

struct LostWhileEnlarged {
  const char* manager;
  int scale;
  Enlarged enlarged;

  std::string name() const {
    return std::string(manager) + "AtScale" + std::to_string(scale) +
           (enlarged == Enlarged::full_screen ? "FullScreen" : "Maximized");
  }
  bool maximized() const { return enlarged == Enlarged::maximized; }
  // The states the window manager is asked to add, as its own commands ask for them.
  const char* state() const { return maximized() ? "_NET_WM_STATE_MAXIMIZED_VERT" : "_NET_WM_STATE_FULLSCREEN"; }
  const char* other_state() const { return maximized() ? "_NET_WM_STATE_MAXIMIZED_HORZ" : nullptr; }
  friend void PrintTo(const LostWhileEnlarged& value, std::ostream* out) { *out << value.name(); }
};

class ProgramLostWhileEnlarged : public ProgramWindowPlace, public ::testing::WithParamInterface<LostWhileEnlarged> {
 protected:
  void SetUp() override {
    const LostWhileEnlarged& lost = GetParam();
    ASSERT_NO_FATAL_FAILURE(use_desktop_manager(1920 * lost.scale, 1080 * lost.scale, lost.manager));
  }

  bool holds(const Seen& seen) {
    const LostWhileEnlarged& lost = GetParam();
    return display_->has_state(seen.client, lost.state()) &&
           (!lost.other_state() || display_->has_state(seen.client, lost.other_state()));
  }

  // The window stands where the person left the workspace, at its size, and is not enlarged.
  bool where_left(const Seen& seen, const Seen& left) {
    return !holds(seen) && seen.frame.x == left.frame.x && seen.frame.y == left.frame.y &&
           seen.inner.width == left.inner.width && seen.inner.height == left.inner.height;
  }
};

TEST_P(ProgramLostWhileEnlarged, TheLauncherComesBackToAndKeepsThePersonsPlace) {
  const LostWhileEnlarged& lost = GetParam();
  const int scale = lost.scale;
  // An odd place: at scale 2 the toolkit's own coordinates cannot say it.
  const Rect asked{301, 203, 900 * scale, 600 * scale};
  // The first launch brings its workspace up; every later one never becomes ready, so the launcher
  // stays on the screen.
  HostProgram program{json::array({shown_heartbeat_page, json{{"send_ready", false}}})};
  pid_t first = 0;
  const auto left = start_and_place(program, first, scale, asked);
  ASSERT_TRUE(left);

  display_->change_state(left->client, true, lost.state(), lost.other_state());
  const auto enlarged = settled(program, first, [&](const Seen& seen) {
    return holds(seen) && seen.inner.width > asked.width && seen.inner.height > asked.height;
  });
  ASSERT_TRUE(enlarged);
  ASSERT_TRUE(kill_latest_runtime(program)) << program.record_text();

  // Maximized, the launcher is maximized in the workspace's stead; full screen, it stands where
  // the person left the workspace.
  const auto launcher = settled(program, first, [&](const Seen& seen) {
    return seen.client != enlarged->client && (lost.maximized() ? holds(seen) : where_left(seen, *left));
  }, 30s);
  ASSERT_TRUE(launcher) << "the person left the workspace as " << std::optional<Seen>(left);
  ASSERT_EQ(close_and_wait(program, first, launcher->client), 0) << program.record_text();
  const auto kept_place = kept(program);
  ASSERT_TRUE(kept_place);
  EXPECT_EQ(place_of(*kept_place),
            (Rect{left->frame.x, left->frame.y, asked.width, asked.height * (lost.maximized() ? -1 : 1)}))
      << "the person left the workspace as " << std::optional<Seen>(left);
  EXPECT_FALSE(kept_place->fullscreen);

  const pid_t next = start(program, scale);
  if (lost.maximized()) {
    const auto maximized = settled(program, next, [&](const Seen& seen) { return holds(seen); });
    ASSERT_TRUE(maximized);
    display_->change_state(maximized->client, false, lost.state(), lost.other_state());
  }
  const auto back = settled(program, next, [&](const Seen& seen) { return where_left(seen, *left); }, 30s);
  EXPECT_TRUE(back) << "the person left the workspace as " << std::optional<Seen>(left);
  if (back) {
    EXPECT_EQ(close_and_wait(program, next, back->client), 0) << program.record_text();
  }
}

INSTANTIATE_TEST_SUITE_P(UnderEachManagerAtEachScale, ProgramLostWhileEnlarged,
                         ::testing::Values(LostWhileEnlarged{"openbox", 2, Enlarged::maximized},
                                           LostWhileEnlarged{"openbox", 2, Enlarged::full_screen},
                                           LostWhileEnlarged{"openbox", 1, Enlarged::maximized},
                                           LostWhileEnlarged{"fluxbox", 2, Enlarged::maximized}),
                         [](const auto& info) { return info.param.name(); });

}  // namespace
}  // namespace quenlark::test
