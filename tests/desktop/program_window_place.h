#pragma once

// The program's one window on an X server of the test's own, with the window manager the case
// needs, read from the display in its own pixels as the person sees it; and the steps the cases
// share: starting the program, waiting for its workspace, closing it as a person does.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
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

using namespace std::chrono_literals;

inline const json heartbeat_page =
    json{{"page", json::array({json{{"command", "renderer_heartbeat"}, {"arguments", json::object()}}})}};

// As heartbeat_page, the heartbeat sent only once the page is on the screen: a workspace may load
// its page while the launcher still stands in its place.
inline const json shown_heartbeat_page = json{
    {"page", json::array({json{{"script", "return new Promise((shown) => {"
                                          "  const look = () => document.visibilityState === 'visible' && shown(null);"
                                          "  document.addEventListener('visibilitychange', look);"
                                          "  look();"
                                          "});"}},
                          json{{"command", "renderer_heartbeat"}, {"arguments", json::object()}}})}};

// The program's window as the display shows it: the window and the frame's edge, which is the
// published frame where the manager publishes one, else the window that holds it below the root.
struct Seen {
  ::Window client = 0;
  Rect inner;
  Rect frame;
  bool published = false;
  friend bool operator==(const Seen&, const Seen&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const std::optional<Seen>& seen) {
  if (!seen) return out << "no single window on the screen";
  return out << "window " << seen->inner << ", frame " << seen->frame;
}

// What of a kept placement comes back: size, place and the maximized state.
inline Rect place_of(const platform::WindowStateRecord& kept) {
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

  // Starts the program and moves and resizes its first workspace to `asked`, as the person does
  // through the window manager: the window as they left it, nothing when it never got there.
  // `before_the_move` runs once the window has settled, just before the person moves it.
  std::optional<Seen> start_and_place(HostProgram& program, pid_t& pid, int scale, Rect asked,
                                      const std::function<void(pid_t)>& before_the_move = {}) {
    pid = start(program, scale);
    wait_for_heartbeats(program, 1);
    if (HasFatalFailure()) return std::nullopt;
    const auto before = settled(program, pid, [](const Seen&) { return true; });
    if (!before) return std::nullopt;
    if (before_the_move) before_the_move(pid);
    display_->move_and_resize(before->client, asked.x, asked.y, asked.width, asked.height);
    return settled(program, pid, [&](const Seen& seen) {
      return seen.inner.width == asked.width && seen.inner.height == asked.height && !(seen.frame == before->frame);
    });
  }

  // The launcher once it stands where `workspace` stood, at its size, after the workspace is gone.
  std::optional<Seen> launcher_in_place_of(HostProgram& program, pid_t pid, const Seen& workspace) {
    return settled(program, pid, [&](const Seen& seen) {
      return seen.client != workspace.client && seen.frame.x == workspace.frame.x &&
             seen.frame.y == workspace.frame.y && seen.inner.width == workspace.inner.width &&
             seen.inner.height == workspace.inner.height;
    }, 30s);
  }

  // Ends the runtime of the program's latest launch as a crash would.
  static bool kill_latest_runtime(const HostProgram& program) {
    std::optional<pid_t> runtime;
    for (const json& entry : program.records())
      if (entry.contains("pid")) runtime = entry["pid"].get<pid_t>();
    return runtime && kill_runtime(*runtime);
  }

  // The person moves and resizes the workspace once and ends the program; ten starts later the
  // window still comes back there, and the kept place and size never move.
  void ten_starts_keep_the_place(int scale, Rect asked) {
    HostProgram program{json::array({heartbeat_page})};
    pid_t first = 0;
    const auto left = start_and_place(program, first, scale, asked);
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
  // fit the screen, else the program's own, centred. A size of the program's own counts the
  // frame, which a first start asks of the window manager before it shows the window; one that
  // does not answer (`tells_frame` false) tells it only once the window is shown.
  void launcher_first_mapped_in(Rect kept_place, bool fits = true, bool tells_frame = true) {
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
    if (fits || tells_frame) {
      EXPECT_EQ(*first, launcher->frame) << "the launcher is now " << now;
    }
  }

  fake::TemporaryTree manager_home_;
  std::unique_ptr<PrivateScreen> screen_;
  std::unique_ptr<fake::PrivateSessionBus> manager_bus_;
  std::unique_ptr<ScreenManager> manager_;
  std::unique_ptr<DisplayLink> display_;
};

}  // namespace quenlark::test
