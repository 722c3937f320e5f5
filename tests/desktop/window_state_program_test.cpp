// The placement the program keeps between starts, on the program itself, under the window
// managers people use and under none. Everything is read from the display through a connection
// of the test's own, as the person sees it, and the program is ended the way the person ends it:
// through the window manager's close.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host_program.h"
#include "platform/window_state.h"
#include "shared/app_settings.h"
#include "window_manager.h"
// Last of the project's: the X11 headers it brings define names such as Status.
#include "display_link.h"

namespace quenlark::test {
namespace {

using namespace std::chrono_literals;

// What the window managers and none: a person's desktop has one, and the state the program keeps
// must mean the same under each.
enum class Desk { none, openbox, fluxbox };

std::string name_of(Desk desk) {
  switch (desk) {
    case Desk::none: return "NoWindowManager";
    case Desk::openbox: return "Openbox";
    case Desk::fluxbox: return "Fluxbox";
  }
  return "";
}

class ProgramWindowState : public WindowManagedDesktop, public ::testing::WithParamInterface<Desk> {
 protected:
  void SetUp() override {
    desk_ = GetParam();
    WindowManagedDesktop::SetUp();
  }
  bool window_managed() const override { return GetParam() != Desk::none; }
  WindowManagerKind window_manager_kind() const override {
    return GetParam() == Desk::fluxbox ? WindowManagerKind::fluxbox : WindowManagerKind::openbox;
  }

  std::filesystem::path kept_file() const {
    return program_.home() / "config" / build_app_settings().identifier / platform::window_state_file_name;
  }

  std::optional<platform::WindowStateRecord> kept() const {
    const auto state = platform::read_window_state(kept_file());
    const auto found = state.find("main");
    if (found == state.end()) return std::nullopt;
    return found->second;
  }

  // The program's one window, once the window manager has done with it: its frame told where a
  // window manager frames it, and the same on two looks in a row.
  std::optional<Shown> settled_window(pid_t pid, const std::function<bool(const Shown&)>& wanted) {
    std::optional<Shown> last;
    std::optional<Shown> settled;
    program_.wait_until([&] {
      auto now = display_.the_shown_window(pid);
      const bool steady = now && last && now->client == last->client && now->inner == last->inner &&
                          now->frame == last->frame && (now->frame_published || desk_ == Desk::none) &&
                          wanted(*now);
      last = now;
      if (steady) settled = now;
      return steady;
    }, 60s);
    if (!settled) ADD_FAILURE() << "the window never settled; last seen: " << last;
    return settled;
  }

  // A close the pages did not answer in time leaves the window open, and the person closes it
  // again.
  std::optional<int> close_and_wait(pid_t pid, ::Window client) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      display_.ask_to_close(client);
      if (auto code = program_.wait_for_exit(pid, 15s)) return code;
    }
    return std::nullopt;
  }

  // The desk the program runs under from its next start on.
  void switch_desk(Desk desk) {
    desk_ = desk;
    if (desk == Desk::none) return use_window_manager(std::nullopt);
    use_window_manager(desk == Desk::fluxbox ? WindowManagerKind::fluxbox : WindowManagerKind::openbox);
  }

  // Waits until the workspace of the program's `count`th start has shown its page.
  void wait_for_workspace(int count) {
    ASSERT_TRUE(program_.wait_until([&] {
      int seen = 0;
      for (const PageReport& report : program_.page_reports()) seen += report.name == "renderer_heartbeat";
      return seen >= count;
    }, 120s)) << program_.record_text();
  }

  Desk desk_ = Desk::none;
  DisplayLink display_;
  // Every launch of the runtime brings up its workspace, whose page says so once.
  HostProgram program_{json::array(
      {json{{"page", json::array({json{{"command", "renderer_heartbeat"}, {"arguments", json::object()}}})}}})};
};

// The person sizes the workspace at the first start and moves it at every start, ends the
// program, and starts it again: the window comes back as they left it, and the kept size never
// grows by a frame told late.
TEST_P(ProgramWindowState, TwentyStartsWithAMoveAndAResizeKeepTheSize) {
  ASSERT_TRUE(display_);
  constexpr int starts = 20;
  const Rect person_size{0, 0, 900, 600};
  std::optional<platform::WindowStateRecord> first_kept;
  std::optional<Shown> left_before;
  int heartbeats = 0;
  for (int start = 0; start < starts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    const pid_t pid = program_.start();
    ASSERT_NO_FATAL_FAILURE(wait_for_workspace(++heartbeats));

    if (left_before) {
      // Where the person left it: the window's own size and the frame's place.
      const auto back = settled_window(pid, [&](const Shown& shown) {
        return shown.inner.width == left_before->inner.width && shown.inner.height == left_before->inner.height &&
               shown.frame.x == left_before->frame.x && shown.frame.y == left_before->frame.y;
      });
      ASSERT_TRUE(back) << "left as " << std::optional<Shown>(left_before);
    }

    const auto before = settled_window(pid, [](const Shown&) { return true; });
    ASSERT_TRUE(before);
    // The first start sizes the window, with a resize away and back; every start moves it to a
    // place of its own, so a size that grows at a start stays grown.
    if (start == 0) {
      display_.move_and_resize(before->client, 80, 60, 860, 560);
      ASSERT_TRUE(settled_window(pid, [](const Shown& shown) { return shown.inner.width == 860; }));
    }
    const int width = start == 0 ? person_size.width : before->inner.width;
    const int height = start == 0 ? person_size.height : before->inner.height;
    display_.move_and_resize(before->client, 90 + 9 * (start % 4), 70 + 6 * (start % 5), width, height);
    const auto left = settled_window(pid, [&](const Shown& shown) {
      return shown.inner.width == width && shown.inner.height == height && shown.frame.x != before->frame.x;
    });
    ASSERT_TRUE(left);

    ASSERT_EQ(close_and_wait(pid, left->client), 0) << program_.record_text();
    const auto kept_now = kept();
    ASSERT_TRUE(kept_now) << "nothing kept after start " << start + 1;
    EXPECT_EQ(kept_now->x, left->frame.x);
    EXPECT_EQ(kept_now->y, left->frame.y);
    if (!first_kept) first_kept = kept_now;
    left_before = left;
    ASSERT_EQ(kept_now->width, first_kept->width) << "the kept size changed at start " << start + 1;
    ASSERT_EQ(kept_now->height, first_kept->height) << "the kept size changed at start " << start + 1;
  }
}

// A place kept under one window manager comes back right under each other one, and under none:
// the window's own size, and its frame (the window itself, without one) where the frame was.
TEST_P(ProgramWindowState, APlaceKeptUnderOneDeskComesBackRightUnderEachOther) {
  ASSERT_TRUE(display_);
  const pid_t pid = program_.start();
  ASSERT_NO_FATAL_FAILURE(wait_for_workspace(1));
  const auto before = settled_window(pid, [](const Shown&) { return true; });
  ASSERT_TRUE(before);
  display_.move_and_resize(before->client, 130, 90, 900, 600);
  const auto left = settled_window(pid, [&](const Shown& shown) {
    return shown.inner.width == 900 && shown.inner.height == 600 && shown.frame.x != before->frame.x;
  });
  ASSERT_TRUE(left);
  ASSERT_EQ(close_and_wait(pid, left->client), 0) << program_.record_text();

  int starts = 1;
  for (Desk other : {Desk::none, Desk::openbox, Desk::fluxbox}) {
    if (other == GetParam()) continue;
    SCOPED_TRACE("then under " + name_of(other));
    ASSERT_NO_FATAL_FAILURE(switch_desk(other));
    const pid_t again = program_.start();
    ASSERT_NO_FATAL_FAILURE(wait_for_workspace(++starts));
    const auto back = settled_window(again, [&](const Shown& shown) {
      return shown.inner.width == 900 && shown.inner.height == 600 && shown.frame.x == left->frame.x &&
             shown.frame.y == left->frame.y;
    });
    ASSERT_TRUE(back) << "left as " << std::optional<Shown>(left);
    ASSERT_EQ(close_and_wait(again, back->client), 0) << program_.record_text();
  }
}

// A start with a kept place: the launcher is first mapped there, at the kept size, and never
// first where a window manager puts a new window.
TEST_P(ProgramWindowState, TheLauncherIsFirstMappedInTheKeptPlaceAndSize) {
  ASSERT_TRUE(display_);
  platform::WindowStateRecord place;
  place.width = 900;
  place.height = 600;
  place.x = 150;
  place.y = 110;
  ASSERT_TRUE(platform::write_window_state(kept_file(), {{"main", place}}));
  // The runtime never says it is ready, so the launcher stays on the screen.
  HostProgram& program = program_;
  program.set_launches(json::array({json{{"send_ready", false}}}));
  display_.watch_first_maps();
  const pid_t pid = program.start();

  const auto launcher = settled_window(pid, [](const Shown&) { return true; });
  ASSERT_TRUE(launcher);
  const auto outermost = display_.outermost(launcher->client);
  ASSERT_TRUE(outermost);
  std::optional<Rect> first;
  ASSERT_TRUE(program.wait_until([&] { return (first = display_.first_mapped(*outermost)).has_value(); }, 60s));
  const int frame_width = launcher->frame.width - launcher->inner.width;
  const int frame_height = launcher->frame.height - launcher->inner.height;
  EXPECT_EQ(*first, (Rect{150, 110, 900 + frame_width, 600 + frame_height}))
      << "the window is now " << std::optional<Shown>(launcher);
}

INSTANTIATE_TEST_SUITE_P(UnderEachDesk, ProgramWindowState,
                         ::testing::Values(Desk::none, Desk::openbox, Desk::fluxbox),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
}  // namespace quenlark::test
