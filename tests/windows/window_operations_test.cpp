/*
 * Tests window placement and lifetime operations on fake windows. They cover keeping a window on
 * screen, revealing it, copying placement between windows, showing the launcher where the
 * workspace was, choosing the main window, closing the workspace and stripping URL fragments. Each
 * test builds a fresh fake host, sets window state through edit and reads it back through
 * snapshot. The launcher-in-place test also persists placement through a WindowStateKeeper writing
 * into a temporary directory, then reads the saved file back.
 */
#include <gtest/gtest.h>

#include <optional>

#include "app/startup.h"
#include "fake/fake_host.h"
#include "fake/temporary_tree.h"
#include "platform/window_state.h"
#include "shared/kept_runtime_event.h"
#include "shared/window_labels.h"
#include "windows/window_operations.h"

namespace quenlark {
namespace {

using platform::PhysicalPosition;
using platform::PhysicalSize;

TEST(WindowOperationsTest, MaximizedWindowIsNeverMoved) {
  // Position and size are deliberately far off screen and tiny; for a window maximized either way,
  // keep_window_on_screen must leave both unchanged.
  for (const bool one_way : {false, true}) {
    SCOPED_TRACE(one_way ? "maximized one way" : "maximized");
    fake::FakeHost host;
    auto window = host.open_window("agent-control", "quenlark-app://localhost/index.html");
    window->edit([&](auto& state) {
      state.maximized = !one_way;
      state.maximized_one_way = one_way;
      state.position = {5000, 5000};
      state.size = {10, 10};
    });
    keep_window_on_screen(host.windows, *window);
    EXPECT_EQ(window->snapshot().position, (PhysicalPosition{5000, 5000}));
    EXPECT_EQ(window->snapshot().size, (PhysicalSize{10, 10}));
  }
}

TEST(WindowOperationsTest, RevealRestoresPlacesShowsAndFocuses) {
  fake::FakeHost host;
  auto window = host.open_window("agent-control", "quenlark-app://localhost/index.html");
  window->edit([](auto& state) {
    state.visible = false;
    state.minimized = true;
    state.size = {1200, 1000};
  });
  // Revealing unminimizes, shows and focuses the window, and also resizes and places it: 1200 by
  // 1000 becomes 1120 by 700 at 400,190 on the fake host's displays.
  ASSERT_TRUE(reveal_window(host.windows, *window));
  const auto state = window->snapshot();
  EXPECT_TRUE(state.visible);
  EXPECT_FALSE(state.minimized);
  EXPECT_TRUE(state.focused);
  EXPECT_EQ(state.size, (PhysicalSize{1120, 700}));
  EXPECT_EQ(state.position, (PhysicalPosition{400, 190}));
}

TEST(WindowOperationsTest, RevealNamesTheStepThatFailed) {
  fake::FakeHost host;
  auto window = host.open_window("agent-control", "quenlark-app://localhost/index.html");
  window->edit([](auto& state) { state.failures["unminimize"] = "no restore"; });
  // A failing restore or show makes reveal fail with a message naming that step and carrying the
  // underlying error.
  EXPECT_EQ(reveal_window(host.windows, *window).error(), "Quenlark could not restore its window: no restore");
  window->edit([](auto& state) {
    state.failures.clear();
    state.failures["show"] = "no show";
  });
  EXPECT_EQ(reveal_window(host.windows, *window).error(), "Quenlark could not show its window: no show");
  window->edit([](auto& state) {
    state.failures.clear();
    state.failures["set_focus"] = "no focus";
  });
  // A failed focus is not an error, and reveal still succeeds.
  EXPECT_TRUE(reveal_window(host.windows, *window));
}

TEST(WindowOperationsTest, PlacementFollowsTheSourceWindow) {
  fake::FakeHost host;
  auto launcher = host.open_window("agent-control", "quenlark-app://localhost/index.html");
  auto workspace = host.open_window("runtime-workspace", "http://127.0.0.1:4000/");
  launcher->edit([](auto& state) {
    state.position = {30, 40};
    state.size = {1000, 700};
  });
  // An unmaximized source passes on its position and size; a maximized source passes on its
  // maximized state.
  copy_window_placement(host.windows, *launcher, *workspace);
  EXPECT_EQ(workspace->snapshot().position, (PhysicalPosition{30, 40}));
  EXPECT_EQ(workspace->snapshot().size, (PhysicalSize{1000, 700}));

  launcher->edit([](auto& state) { state.maximized = true; });
  copy_window_placement(host.windows, *launcher, *workspace);
  EXPECT_TRUE(workspace->snapshot().maximized);
}

// The launcher brought back in the stead of an enlarged workspace takes the place the person gave
// the workspace as its own, so that it comes back there and the next start finds it kept.
TEST(WindowOperationsTest, TheLauncherInTheSteadOfAnEnlargedWorkspaceTakesThePlaceItComesBackTo) {
  using platform::NormalPlacement;
  // The first is the placement the person gave the workspace before enlarging it; the second is
  // the launcher's own normal placement. The last case has no workspace placement, so the launcher
  // keeps its own.
  const NormalPlacement persons{{301, 203}, {1800, 1200}};
  const NormalPlacement launchers_own{{799, 367}, {2240, 1400}};
  const struct {
    const char* name;
    bool maximized;
    bool maximized_one_way;
    bool fullscreen;
    std::optional<NormalPlacement> workspace_comes_back_to;
    NormalPlacement kept;
  } cases[] = {
      {"maximized", true, false, false, persons, persons},
      {"maximized one way", false, true, false, persons, persons},
      {"full screen", false, false, true, persons, persons},
      {"maximized and full screen", true, false, true, persons, persons},
      {"maximized, never otherwise", true, false, false, std::nullopt, launchers_own},
  };
  for (const auto& enlarged : cases) {
    SCOPED_TRACE(enlarged.name);
    fake::TemporaryTree home;
    // The keeper writes into a fresh temporary home and maps window labels; the launcher is saved
    // under the key main, as the read-back below shows.
    platform::WindowStateKeeper keeper({home.root() / platform::window_state_file_name, track_window_state,
                                        map_window_state_label});
    fake::FakeHost host({}, {}, &keeper);
    // One 3840 by 2160 display at scale 2.0, which the enlarged workspace fills.
    host.windows.set_displays({platform::Display{{0, 0}, {3840, 2160}, 2.0}});
    *lock_launcher_url_state(host.app.desktop()) = "quenlark-app://localhost/index.html";
    auto launcher = host.open_window(std::string(agent_control_label), "quenlark-app://localhost/index.html");
    auto workspace = host.open_window(std::string(runtime_workspace_label), "http://127.0.0.1:4000/");
    host.windows.run_on_main([&] {
      keeper.track(launcher);
      keeper.track(workspace);
    });
    // The frame is added to the launcher's outer size, 2240+4 by 1400+52, so its normal placement
    // without the frame equals launchers_own exactly.
    const platform::PhysicalSize frame{4, 52};
    launcher->edit([&](auto& state) {
      state.visible = false;
      state.frame = frame;
      state.position = launchers_own.position;
      state.size = {launchers_own.size.width + frame.width, launchers_own.size.height + frame.height};
    });
    workspace->edit([&](auto& state) {
      state.frame = frame;
      state.maximized = enlarged.maximized;
      state.maximized_one_way = enlarged.maximized_one_way;
      state.fullscreen = enlarged.fullscreen;
      state.normal = enlarged.workspace_comes_back_to;
      state.position = {0, 0};
      state.size = {3840, 2160};
    });

    // The URL mapping is identity, so the launcher URL stored above is used unchanged.
    show_launcher_in_place_of_workspace(host.app, [](const std::string& url) { return url; });

    ASSERT_TRUE(launcher->snapshot().visible);
    EXPECT_EQ(launcher->snapshot().maximized, enlarged.maximized);
    EXPECT_FALSE(launcher->snapshot().fullscreen);
    const auto comes_back_to = launcher->normal_placement();
    // Both the outer result and the inner placement must be present before the placement is
    // compared.
    ASSERT_TRUE(comes_back_to && *comes_back_to);
    EXPECT_EQ(**comes_back_to, enlarged.kept);
    // Saving runs on the main thread, like the tracking above. The file is then read back to check
    // what the next start would find.
    host.windows.run_on_main([&] { ASSERT_TRUE(keeper.save()); });
    const auto kept = platform::read_window_state(home.root() / platform::window_state_file_name).at("main");
    EXPECT_EQ((NormalPlacement{{kept.x, kept.y}, {kept.width, kept.height}}), enlarged.kept);
    EXPECT_EQ(kept.maximized, enlarged.maximized);
  }
}

TEST(WindowOperationsTest, MainWindowIsTheWorkspaceWhenItExists) {
  fake::FakeHost host;
  auto created = host.tray.create_tray({});
  // The app is given a fake tray, so the tooltip that show_main_window sets can be read back.
  host.app.tray().lock()->reset(created->release());
  auto launcher = host.open_window("agent-control", "quenlark-app://localhost/index.html");
  launcher->edit([](auto& state) { state.size = {1000, 700}; });
  show_main_window(host.app);
  EXPECT_TRUE(launcher->snapshot().focused);
  EXPECT_EQ(host.tray.last()->tooltips(), std::vector<std::string>{"Quenlark"});

  auto workspace = host.open_window("runtime-workspace", "http://127.0.0.1:4000/");
  workspace->edit([](auto& state) {
    state.visible = false;
    state.size = {1000, 700};
  });
  // With a workspace open, the same call shows and focuses the workspace instead of the launcher.
  show_main_window(host.app);
  EXPECT_TRUE(workspace->snapshot().visible);
  EXPECT_TRUE(workspace->snapshot().focused);
}

TEST(WindowOperationsTest, ClosingTheWorkspaceAllowsOneCloseAndClearsTheAllowanceOnFailure) {
  fake::FakeHost host;
  close_workspace_window(host.app);  // no workspace: nothing happens
  EXPECT_FALSE(host.app.desktop().close_allowed);

  auto workspace = host.open_window("runtime-workspace", "http://127.0.0.1:4000/");
  workspace->edit([](auto& state) { state.failures["close"] = "refused"; });
  // A refused close clears the allowance again, so close_allowed is false afterwards.
  close_workspace_window(host.app);
  EXPECT_FALSE(host.app.desktop().close_allowed);

  workspace->edit([](auto& state) { state.failures.clear(); });
  // A recovery registration is planted so the test can see that a successful close removes it.
  host.app.desktop().renderer_recovery.lock()->registrations["runtime-workspace"] = {};
  close_workspace_window(host.app);
  EXPECT_TRUE(workspace->snapshot().destroyed);
  EXPECT_FALSE(host.app.desktop().renderer_recovery.lock()->registrations.contains("runtime-workspace"));
}

// A page that listens once the host has taken the workspace away is not told the workspace is
// ready; what the runtime itself is doing is still true and stays kept.
TEST(WindowOperationsTest, ClosingTheWorkspaceForgetsAKeptReadyWorkspaceOnly) {
  // Both ready events, the host's workspace_ready stage and the runtime's recovered line with its
  // contract, are forgotten. Fatal, restarting and recovering events are kept.
  const struct {
    const char* name;
    json kept;
    bool forgotten;
  } cases[] = {
      {"the host's presentation", {{"event", "recovered"}, {"stage", "workspace_ready"}}, true},
      {"the runtime's own line", {{"event", "recovered"}, {"contract", "quenlark.desktop-runtime.v1"}}, true},
      {"a runtime that gave up", {{"event", "fatal"}, {"message", "It ended."}, {"can_retry", true}}, false},
      {"a runtime restarting", {{"event", "restarting"}, {"attempt", 2}, {"stage", "starting_runtime"}}, false},
      {"the runtime recovering", {{"event", "recovering"}}, false},
  };
  for (const auto& kept : cases) {
    // Each event is tried with and without an open workspace; whether it is forgotten depends only
    // on its kind.
    for (const bool with_workspace : {true, false}) {
      fake::FakeHost host;
      if (with_workspace) host.open_window("runtime-workspace", "http://127.0.0.1:4000/");
      keep_runtime_event(host.app.desktop(), kept.kept);
      close_workspace_window(host.app);
      const auto left = kept_runtime_event(host.app.desktop());
      EXPECT_EQ(left, kept.forgotten ? std::nullopt : std::optional<json>(kept.kept))
          << kept.name << (with_workspace ? "" : ", no workspace open");
    }
  }
}

TEST(WindowOperationsTest, StripUrlFragmentKeepsEverythingElse) {
  EXPECT_EQ(strip_url_fragment("http://127.0.0.1:4000/app?x=1#frag"), "http://127.0.0.1:4000/app?x=1");
  EXPECT_EQ(strip_url_fragment("http://127.0.0.1:4000/app?x=1"), "http://127.0.0.1:4000/app?x=1");
  // A bare trailing # is removed too, leaving the path.
  EXPECT_EQ(strip_url_fragment("http://127.0.0.1:4000/#"), "http://127.0.0.1:4000/");
}

}  // namespace
}  // namespace quenlark
