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

#include "fake/private_session_bus.h"
#include "fake/temporary_tree.h"
#include "host_program.h"
#include "platform/window_state.h"
#include "private_screen.h"
#include "shared/app_settings.h"
// Last: the X11 headers it brings define names such as Status.
#include "display_link.h"

namespace quenlark::test {
namespace {

using namespace std::chrono_literals;

// The longest the program waits for a frame the manager has not published (its default).
constexpr auto frame_wait = 1000ms;

const json heartbeat_page =
    json{{"page", json::array({json{{"command", "renderer_heartbeat"}, {"arguments", json::object()}}})}};

// The program's window as the display shows it: the window and the frame's edge, which is the
// published frame where the manager publishes one, else the window that holds it below the root.
struct Seen {
  ::Window client = 0;
  Rect inner;
  Rect frame;
  bool published = false;
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::ostream& operator<<(std::ostream& out, const std::optional<Seen>& seen) {
  if (!seen) return out << "no single window on the screen";
  return out << "window " << seen->inner << ", frame " << seen->frame;
}

// What of a kept placement comes back: size, place and the maximized state.
Rect place_of(const platform::WindowStateRecord& kept) {
  return Rect{kept.x, kept.y, static_cast<int>(kept.width), static_cast<int>(kept.height) * (kept.maximized ? -1 : 1)};
}

class ProgramWindowPlace : public ::testing::Test {
 protected:
  // A screen of the given size with the manager run by `words`, with `environment` added, on it.
  void use_screen(int width, int height, std::vector<std::string> words, std::vector<std::string> environment = {}) {
    screen_ = std::make_unique<PrivateScreen>(width, height);
    ASSERT_FALSE(screen_->name().empty()) << "no X server of the test's own (Debian package xvfb)";
    environment.push_back("HOME=" + manager_home_.root().string());
    manager_ = std::make_unique<ScreenManager>(*screen_, std::move(words), std::move(environment));
    ASSERT_EQ(manager_->trouble(), "");
    display_ = std::make_unique<DisplayLink>(screen_->name().c_str());
    ASSERT_TRUE(*display_);
  }

  // A manager a person at scale 2 may have, on a screen of the given size.
  void use_desktop_manager(int width, int height, const std::string& manager) {
    std::vector<std::string> words{manager};
    if (manager == "openbox") words.emplace_back("--sm-disable");
    std::vector<std::string> environment;
    // xfwm4 reads its settings through the session bus, and does not start without one. The bus
    // is the test's own, ended after the manager: one that a launcher such as dbus-run-session
    // starts outlives that launcher when a signal ends it.
    if (manager == "xfwm4") {
      manager_bus_ = std::make_unique<fake::PrivateSessionBus>();
      ASSERT_FALSE(manager_bus_->address().empty()) << "no session bus for xfwm4 (Debian package dbus)";
      environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + manager_bus_->address());
    }
    ASSERT_NO_FATAL_FAILURE(use_screen(width, height, std::move(words), std::move(environment)));
  }

  pid_t start(HostProgram& program, int scale = 1) {
    return program.start({}, {screen_->display_variable(), "GDK_SCALE=" + std::to_string(scale)});
  }

  std::optional<Seen> look(pid_t pid) {
    const auto shown = display_->the_shown_window(pid);
    if (!shown) return std::nullopt;
    const auto edge = display_->outer_edge(shown->client);
    if (!edge) return std::nullopt;
    return Seen{shown->client, shown->inner, shown->frame_published ? shown->frame : *edge, shown->frame_published};
  }

  // The program's one window once the window manager has done with it: the same on two looks in
  // a row, and as `wanted`.
  std::optional<Seen> settled(HostProgram& program, pid_t pid, const std::function<bool(const Seen&)>& wanted,
                              std::chrono::milliseconds limit = 60s) {
    std::optional<Seen> last, found;
    program.wait_until([&] {
      const auto now = look(pid);
      const bool steady = now && last && *now == *last && wanted(*now);
      last = now;
      if (steady) found = now;
      return steady;
    }, limit);
    if (!found) ADD_FAILURE() << "the window never settled as wanted; last seen: " << last;
    return found;
  }

  void wait_for_heartbeats(HostProgram& program, int count) {
    ASSERT_TRUE(program.wait_until([&] {
      int seen = 0;
      for (const PageReport& report : program.page_reports()) seen += report.name == "renderer_heartbeat";
      return seen >= count;
    }, 120s)) << program.record_text();
  }

  std::optional<platform::WindowStateRecord> kept(const HostProgram& program) const {
    const auto state = platform::read_window_state(program.home() / "config" / build_app_settings().identifier /
                                                   platform::window_state_file_name);
    const auto found = state.find("main");
    if (found == state.end()) return std::nullopt;
    return found->second;
  }

  // A close the pages did not answer in time leaves the window open, and the person closes it
  // again.
  std::optional<int> close_and_wait(HostProgram& program, pid_t pid, ::Window client) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      display_->ask_to_close(client);
      if (auto code = program.wait_for_exit(pid, 15s)) return code;
    }
    return std::nullopt;
  }

  // The person moves and resizes the workspace once and ends the program; ten starts later the
  // window still comes back there, and the kept place and size never move.
  void ten_starts_keep_the_place(int scale, Rect asked) {
    HostProgram program{json::array({heartbeat_page})};
    const pid_t first = start(program, scale);
    ASSERT_NO_FATAL_FAILURE(wait_for_heartbeats(program, 1));
    const auto before = settled(program, first, [](const Seen&) { return true; });
    ASSERT_TRUE(before);
    display_->move_and_resize(before->client, asked.x, asked.y, asked.width, asked.height);
    const auto left = settled(program, first, [&](const Seen& seen) {
      return seen.inner.width == asked.width && seen.inner.height == asked.height && !(seen.frame == before->frame);
    });
    ASSERT_TRUE(left);
    ASSERT_EQ(close_and_wait(program, first, left->client), 0) << program.record_text();
    const auto first_kept = kept(program);
    ASSERT_TRUE(first_kept);
    EXPECT_EQ(first_kept->x, left->frame.x);
    EXPECT_EQ(first_kept->y, left->frame.y);
    EXPECT_EQ(first_kept->width, static_cast<std::uint32_t>(asked.width));
    EXPECT_EQ(first_kept->height, static_cast<std::uint32_t>(asked.height));

    for (int start_count = 2; start_count <= 11; ++start_count) {
      SCOPED_TRACE("start " + std::to_string(start_count));
      const pid_t pid = start(program, scale);
      ASSERT_NO_FATAL_FAILURE(wait_for_heartbeats(program, start_count));
      const auto back = settled(program, pid, [&](const Seen& seen) {
        return seen.inner.width == left->inner.width && seen.inner.height == left->inner.height &&
               seen.frame.x == left->frame.x && seen.frame.y == left->frame.y;
      }, 20s);
      ASSERT_TRUE(back) << "left as " << std::optional<Seen>(left);
      ASSERT_EQ(close_and_wait(program, pid, back->client), 0) << program.record_text();
      const auto now_kept = kept(program);
      ASSERT_TRUE(now_kept);
      ASSERT_EQ(place_of(*now_kept), place_of(*first_kept));
    }
  }

  // A start with a kept place: the launcher is first mapped where it then stays, and never first
  // somewhere else to be moved there a moment later. That is the kept place and size where they
  // fit the screen, else the program's own, centred.
  void launcher_first_mapped_in(Rect kept_place, bool fits = true) {
    HostProgram program{json::array({json{{"send_ready", false}}})};
    platform::WindowStateRecord place;
    place.width = static_cast<std::uint32_t>(kept_place.width);
    place.height = static_cast<std::uint32_t>(kept_place.height);
    place.x = kept_place.x;
    place.y = kept_place.y;
    ASSERT_TRUE(platform::write_window_state(program.home() / "config" / build_app_settings().identifier /
                                                 platform::window_state_file_name,
                                             {{"main", place}}));
    display_->watch_first_maps();
    const pid_t pid = start(program, 2);
    const auto launcher = settled(program, pid, [](const Seen& seen) { return seen.published; });
    ASSERT_TRUE(launcher);
    if (fits) {
      EXPECT_EQ(launcher->frame.x, kept_place.x);
      EXPECT_EQ(launcher->frame.y, kept_place.y);
      EXPECT_EQ(launcher->inner.width, kept_place.width);
      EXPECT_EQ(launcher->inner.height, kept_place.height);
    }
    const auto outermost = display_->outermost(launcher->client);
    ASSERT_TRUE(outermost);
    std::optional<Rect> first;
    ASSERT_TRUE(program.wait_until([&] { return (first = display_->first_mapped(*outermost)).has_value(); }, 60s));
    const auto now = std::optional<Seen>(launcher);
    EXPECT_EQ(first->x, launcher->frame.x) << "first mapped as " << *first << "; the launcher is now " << now;
    EXPECT_EQ(first->y, launcher->frame.y) << "first mapped as " << *first << "; the launcher is now " << now;
    // A size of the program's own counts the frame, which a first start learns only once the
    // window is shown.
    if (fits) {
      EXPECT_EQ(*first, launcher->frame) << "the launcher is now " << now;
    }
  }

  fake::TemporaryTree manager_home_;
  std::unique_ptr<PrivateScreen> screen_;
  std::unique_ptr<fake::PrivateSessionBus> manager_bus_;
  std::unique_ptr<ScreenManager> manager_;
  std::unique_ptr<DisplayLink> display_;
};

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

  std::optional<pid_t> runtime;
  for (const json& entry : program.records())
    if (entry.contains("pid")) runtime = entry["pid"].get<pid_t>();
  ASSERT_TRUE(runtime) << program.record_text();
  ASSERT_TRUE(kill_runtime(*runtime));

  const auto launcher = settled(program, pid, [&](const Seen& seen) {
    return seen.client != workspace->client && seen.frame.x == workspace->frame.x &&
           seen.frame.y == workspace->frame.y && seen.inner.width == workspace->inner.width &&
           seen.inner.height == workspace->inner.height;
  }, 30s);
  EXPECT_TRUE(launcher) << "the workspace stood " << workspace;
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
  // fluxbox's toolbar leaves a work area whose nine tenths, the most the program gives a window,
  // are less than the kept height: the program gives the launcher its own size, centred.
  launcher_first_mapped_in(Rect{301, 61, 1400, 960}, std::string(GetParam()) != "fluxbox");
}

INSTANTIATE_TEST_SUITE_P(UnderEachManager, ProgramWindowPlaceOnAFullHdScreenAtScaleTwo,
                         ::testing::Values("openbox", "fluxbox"),
                         [](const auto& info) { return std::string(info.param); });

// twm publishes no frame, and draws its frame's outer edge as a border of 2 pixels.
TEST_F(ProgramWindowPlace, TenStartsUnderTwmKeepThePlace) {
  const auto rc = manager_home_.root() / "twmrc";
  // New windows are placed without asking the person to click them into place. twm's own fonts
  // ("variable") come from a font package a machine may lack; "fixed" is built into every server.
  std::ofstream(rc) << "RandomPlacement\nUsePPosition \"on\"\n";
  for (const char* use : {"TitleFont", "ResizeFont", "MenuFont", "IconFont", "IconManagerFont"})
    std::ofstream(rc, std::ios::app) << use << " \"fixed\"\n";
  ASSERT_NO_FATAL_FAILURE(use_screen(1920, 1080, {"twm", "-f", rc.string()}));
  ten_starts_keep_the_place(1, Rect{300, 200, 900, 600});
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
