// The place the program keeps, on the program itself, where the last tests do not reach: at
// scale 2 on a screen that holds the window, under a window manager that publishes its frame
// late or never, and under twm, which publishes nothing and draws its frame's edge as a border.
// Each case runs on an X server of its own with the manager it needs; everything is read from
// the display, in its own pixels, as the person sees it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "program_window_place.h"

namespace quenlark::test {
namespace {

using namespace std::chrono_literals;

// The longest the program waits for a frame the manager has not published (its default).
constexpr auto frame_wait = 1000ms;

// Their frames' edges differ: 1 pixel (openbox, fluxbox), 5 (icewm, xfwm4).
class ProgramWindowPlaceAtScaleTwo : public ProgramWindowPlace, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(use_desktop_manager(3840, 2160, GetParam())); }
};

// An odd place: the toolkit's own coordinates at scale 2 cannot say it.
TEST_P(ProgramWindowPlaceAtScaleTwo, TenStartsKeepThePlaceAndSize) {
  ten_starts_keep_the_place(2, Rect{301, 203, 1800, 1200});
}

TEST_P(ProgramWindowPlaceAtScaleTwo, TheLauncherComesBackInTheWorkspacesPlace) {
  // The relaunch after the runtime's death never says it is ready, so the launcher stays.
  HostProgram program{json::array({heartbeat_page, json{{"send_ready", false}}})};
  const pid_t pid = start(program, 2);
  ASSERT_NO_FATAL_FAILURE(wait_for_heartbeats(program, 1));
  const auto before = settled(program, pid, [](const Seen&) { return true; });
  ASSERT_TRUE(before);
  display_->move_and_resize(before->client, 901, 403, 1800, 1200);
  const auto workspace = settled(program, pid, [&](const Seen& seen) {
    return seen.inner.width == 1800 && seen.inner.height == 1200 && !(seen.frame == before->frame);
  });
  ASSERT_TRUE(workspace);

  ASSERT_TRUE(kill_latest_runtime(program)) << program.record_text();

  EXPECT_TRUE(launcher_in_place_of(program, pid, *workspace)) << "the workspace stood " << workspace;
}

TEST_P(ProgramWindowPlaceAtScaleTwo, TheLauncherIsFirstMappedInTheKeptPlace) {
  launcher_first_mapped_in(Rect{301, 203, 1800, 1200});
}

INSTANTIATE_TEST_SUITE_P(UnderEachManager, ProgramWindowPlaceAtScaleTwo,
                         ::testing::Values("openbox", "fluxbox", "icewm", "xfwm4"),
                         [](const auto& info) { return std::string(info.param); });

// Scale 2 on a screen of 1920x1080, where the smallest size kept (640x480 at scale 2) takes
// nearly the whole height: the manager moves a window it takes for one that does not fit.
class ProgramWindowPlaceOnAFullHdScreenAtScaleTwo : public ProgramWindowPlace,
                                                    public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(use_desktop_manager(1920, 1080, GetParam())); }
};

TEST_P(ProgramWindowPlaceOnAFullHdScreenAtScaleTwo, TheLauncherIsFirstMappedWhereItStays) {
  // fluxbox's toolbar and icewm's task bar leave a work area whose nine tenths, the most the
  // program gives a window, are less than the kept height: the program gives the launcher its own
  // size, centred. fluxbox says it takes requests for its frame, but answers none.
  const std::string manager = GetParam();
  launcher_first_mapped_in(Rect{301, 61, 1400, 960}, manager == "openbox", manager != "fluxbox");
}

INSTANTIATE_TEST_SUITE_P(UnderEachManager, ProgramWindowPlaceOnAFullHdScreenAtScaleTwo,
                         ::testing::Values("openbox", "fluxbox", "icewm"),
                         [](const auto& info) { return std::string(info.param); });

// twm publishes no frame, and draws its frame's outer edge as a border of 2 pixels.
class ProgramWindowPlaceUnderTwm : public ProgramWindowPlace {
 protected:
  void SetUp() override {
    const auto rc = manager_home_.root() / "twmrc";
    // New windows are placed without asking the person to click them into place. twm's own fonts
    // ("variable") come from a font package a machine may lack; "fixed" is built into every server.
    std::ofstream(rc) << "RandomPlacement\nUsePPosition \"on\"\n";
    for (const char* use : {"TitleFont", "ResizeFont", "MenuFont", "IconFont", "IconManagerFont"})
      std::ofstream(rc, std::ios::app) << use << " \"fixed\"\n";
    ASSERT_NO_FATAL_FAILURE(use_screen(1920, 1080, {"twm", "-f", rc.string()}));
  }
};

TEST_F(ProgramWindowPlaceUnderTwm, TenStartsKeepThePlace) { ten_starts_keep_the_place(1, Rect{300, 200, 900, 600}); }

// twm holds no window full screen and says so by listing no states at all: a request to make the
// workspace full screen, as a page's full-screen button sends it, leaves the window as it was, and
// the person's later move and resize are what the next start shows.
TEST_F(ProgramWindowPlaceUnderTwm, AFullScreenRequestNoOneAnswersLeavesThePersonsLaterMoveKept) {
  HostProgram program{json::array({shown_heartbeat_page})};
  pid_t first = 0;
  const auto placed = start_and_place(program, first, 1, Rect{300, 200, 900, 600});
  ASSERT_TRUE(placed);
  display_->change_state(placed->client, true, "_NET_WM_STATE_FULLSCREEN");
  const Rect moved{520, 379, 1000, 700};
  display_->move_and_resize(placed->client, moved.x, moved.y, moved.width, moved.height);
  const auto left = settled(program, first, [&](const Seen& seen) {
    return seen.inner.width == moved.width && seen.inner.height == moved.height && !(seen.frame == placed->frame);
  });
  ASSERT_TRUE(left);
  ASSERT_EQ(close_and_wait(program, first, left->client), 0) << program.record_text();
  const auto kept_place = kept(program);
  ASSERT_TRUE(kept_place);
  EXPECT_EQ(place_of(*kept_place), (Rect{left->frame.x, left->frame.y, moved.width, moved.height}))
      << "the person left the window as " << std::optional<Seen>(left);
  EXPECT_FALSE(kept_place->fullscreen);

  const pid_t next = start(program);
  ASSERT_NO_FATAL_FAILURE(wait_for_heartbeats(program, 2));
  const auto back = settled(program, next, [&](const Seen& seen) {
    return seen.inner.width == moved.width && seen.inner.height == moved.height && seen.frame.x == left->frame.x &&
           seen.frame.y == left->frame.y;
  }, 30s);
  EXPECT_TRUE(back) << "the person left the window as " << std::optional<Seen>(left);
  if (back) {
    EXPECT_EQ(close_and_wait(program, next, back->client), 0) << program.record_text();
  }
}

// The workspace takes the launcher's size with its frame, which twm tells no one: the frame it
// drew around the launcher is the one it draws around the workspace.
TEST_F(ProgramWindowPlaceUnderTwm, TheWorkspaceIsFirstMappedAtTheSizeItKeeps) {
  HostProgram program{json::array({shown_heartbeat_page})};
  display_->watch_first_maps();
  const pid_t pid = start(program);
  ASSERT_NO_FATAL_FAILURE(wait_for_heartbeats(program, 1));
  const auto workspace = settled(program, pid, [](const Seen&) { return true; });
  ASSERT_TRUE(workspace);
  const auto outermost = display_->outermost(workspace->client);
  ASSERT_TRUE(outermost);
  std::optional<Rect> first;
  ASSERT_TRUE(program.wait_until([&] { return (first = display_->first_mapped(*outermost)).has_value(); }, 60s));
  EXPECT_EQ(*first, workspace->frame) << "the workspace is now " << std::optional<Seen>(workspace);
}

// A manager that says it publishes its frame, and does so late or never.
class ProgramWindowPlaceUnderASlowFrame : public ProgramWindowPlace,
                                          public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(use_screen(1920, 1080, {QUENLARK_SLOW_FRAME_MANAGER, GetParam()})); }
  bool publishes() const { return std::string(GetParam()) != "never"; }
};

TEST_P(ProgramWindowPlaceUnderASlowFrame, TheSizeSettlesWithinTheWaitAndThePersonsResizeSurvivesAnUnmapAndAMap) {
  HostProgram program{json::array({heartbeat_page})};
  const pid_t pid = start(program);
  ASSERT_NO_FATAL_FAILURE(wait_for_heartbeats(program, 1));
  const auto shown = settled(program, pid, [](const Seen&) { return true; });
  ASSERT_TRUE(shown);
  // Past the wait, the size the window has is the one it keeps.
  std::this_thread::sleep_for(frame_wait + 500ms);
  const auto after_wait = settled(program, pid, [](const Seen&) { return true; });
  ASSERT_TRUE(after_wait);
  EXPECT_FALSE(after_wait->published) << "the frame came before the test could look without it";

  display_->resize(after_wait->client, 1000, 650);
  ASSERT_TRUE(settled(program, pid, [](const Seen& seen) {
    return seen.inner.width == 1000 && seen.inner.height == 650;
  }));
  if (publishes()) {
    // The frame comes late: past the program's wait, and after the person's resize.
    manager_->signal(SIGUSR1);
    ASSERT_TRUE(settled(program, pid, [](const Seen& seen) { return seen.published; }));
  }
  display_->unmap(after_wait->client);
  ASSERT_TRUE(program.wait_until([&] { return !display_->viewable(after_wait->client); }, 10s));
  display_->map(after_wait->client);
  ASSERT_TRUE(settled(program, pid, [](const Seen&) { return true; }));
  std::this_thread::sleep_for(frame_wait + 500ms);
  const auto back = settled(program, pid, [](const Seen&) { return true; });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->inner.width, 1000) << back;
  EXPECT_EQ(back->inner.height, 650) << back;
}

INSTANTIATE_TEST_SUITE_P(PublishedLateOrNever, ProgramWindowPlaceUnderASlowFrame, ::testing::Values("late", "never"),
                         [](const auto& info) {
                           return std::string(info.param) == "never" ? std::string("Never") : std::string("Late");
                         });

}  // namespace
}  // namespace quenlark::test
