#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>

#include <filesystem>

#include "app/setup_hook.h"
#include "app/tray_icon.h"
#include "core/files.h"
#include "fake/hang_limit.h"
#include "fake/fake_host.h"
#include "platform/window_state.h"
#include "shared/kept_runtime_event.h"
#include "shared/window_labels.h"

namespace quenlark {
namespace {

class SetupHook : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("quenlark-setup-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  platform::Folders folders(std::filesystem::path local_data) const {
    return {std::move(local_data), root_ / "roaming", root_ / "runtime", root_ / "bin" / "quenlark-desktop"};
  }

  Status run_hook(fake::FakeHost& host) {
    Status result = ok();
    host.windows.run_on_main([&] { result = run_setup_hook(host.app); });
    return result;
  }

  std::filesystem::path root_;
};

TEST_F(SetupHook, OpensTheLauncherAndRecordsTheEntry) {
  fake::FakeHost host({}, folders(root_ / "local"));
  ASSERT_TRUE(run_hook(host));

  auto window = host.windows.fake_window(agent_control_label)->snapshot();
  const std::string launcher = "quenlark-app://localhost/index.html?desktop=starting&shell=0.2.0-preview.31&ipc=3";
  EXPECT_EQ(window.options.url, launcher);
  EXPECT_EQ(window.options.size, (platform::LogicalSize{1120, 700}));
  EXPECT_EQ(window.options.min_size, (platform::LogicalSize{640, 480}));
  EXPECT_EQ(window.options.background, (platform::Rgba{235, 229, 214, 255}));
  EXPECT_EQ(window.options.title, "");
  // The supervisor the hook starts may already have brought the launcher back once more.
  ASSERT_FALSE(window.navigations.empty());
  for (const auto& navigation : window.navigations) EXPECT_EQ(navigation, launcher);
  EXPECT_TRUE(window.visible);
  EXPECT_TRUE(window.focused);

  EXPECT_EQ(*lock_launcher_url_state(host.app.desktop()), launcher);
  EXPECT_EQ(*lock_requested_agent_state(host.app.desktop()), "fabrin");
  EXPECT_EQ(*lock_resource_path_state(host.app.desktop()), root_ / "bin");
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "local" / "diagnostics"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "local" / "actions" / "native-recovery.bin"));
  // The hook's last step starts the supervisor, which records its start.
  bool supervisor_started = false;
  for (const json& action : host.app.desktop().action_journal.state.lock()->pending)
    supervisor_started = supervisor_started || action["body"].value("stage", "") == "supervisor_start";
  EXPECT_TRUE(supervisor_started);

  ASSERT_NE(host.tray.last(), nullptr);
  const auto& tray = host.tray.last()->options();
  EXPECT_EQ(tray.id, "quenlark-worker");
  EXPECT_EQ(tray.tooltip, "Quenlark");
  ASSERT_EQ(tray.menu.size(), 2u);
  EXPECT_EQ(tray.menu[0].id, "quenlark-worker-open");
  EXPECT_EQ(tray.menu[0].text, "Open Quenlark");
  EXPECT_EQ(tray.menu[1].id, "quenlark-worker-quit");
  EXPECT_EQ(tray.menu[1].text, "Quit Quenlark");
  ASSERT_TRUE(tray.icon);
  EXPECT_EQ(tray.icon->rgba.size(), 4096u);
}

// A start with a kept placement: the launcher never appears first where a new window would go.
TEST_F(SetupHook, TheLauncherIsFirstShownInTheKeptPlaceAndSize) {
  const auto file = root_ / "roaming" / platform::window_state_file_name;
  platform::WindowStateRecord kept;
  kept.width = 900;
  kept.height = 600;
  kept.x = 130;
  kept.y = 70;
  ASSERT_TRUE(platform::write_window_state(file, {{"main", kept}}));
  platform::WindowStateKeeper keeper({file, [](std::string_view) { return true; },
                                      [](std::string_view) { return std::string("main"); }});
  fake::FakeHost host({}, folders(root_ / "local"), &keeper);
  ASSERT_TRUE(run_hook(host));

  const auto launcher = host.windows.fake_window(agent_control_label)->snapshot();
  ASSERT_TRUE(launcher.first_shown_size);
  EXPECT_EQ(*launcher.first_shown_size, (platform::PhysicalSize{900, 600}));
  EXPECT_EQ(launcher.first_shown_position, (platform::PhysicalPosition{130, 70}));
}

TEST_F(SetupHook, FailsWhenTheDiagnosticsFolderCannotBeMade) {
  // A regular file where a parent folder should be stops even root from making it.
  ASSERT_TRUE(write_file_synced(root_ / "blocked", "not a folder"));
  fake::FakeHost host({}, folders(root_ / "blocked" / "local"));
  Status result = run_hook(host);
  ASSERT_FALSE(result);
  EXPECT_EQ("Failed to setup app: " + result.error(),
            "Failed to setup app: Quenlark could not initialize local diagnostics.");
  // The window and the icon had already appeared and stay.
  EXPECT_NE(host.windows.find_window(agent_control_label), nullptr);
  EXPECT_NE(host.tray.last(), nullptr);
}

TEST_F(SetupHook, TrayClicksAndTheOpenItemRevealTheMainWindow) {
  fake::FakeHost host({}, folders(root_ / "local"));
  ASSERT_TRUE(run_hook(host));
  // The supervisor the hook starts fails on the fake shell and shows the launcher by itself; it
  // must be done before the clicks are judged. It clears its running flag before it shows the
  // launcher, and tells the pages its last word only after.
  ASSERT_TRUE(test::eventually([&] {
    const auto last = kept_runtime_event(host.app.desktop());
    return last && last->value("event", "") == "fatal";
  }));
  host.windows.run_on_main([] {});
  auto control = host.windows.fake_window(agent_control_label);
  struct Case {
    std::function<void()> act;
    bool reveals;
  } cases[] = {
      {[&] { on_tray_icon_event(host.app, platform::TrayClick::right); }, false},
      {[&] { on_tray_menu_event(host.app, "something-else"); }, false},
      {[&] { on_tray_icon_event(host.app, platform::TrayClick::left); }, true},
      {[&] { on_tray_icon_event(host.app, platform::TrayClick::double_click); }, true},
      {[&] { on_tray_menu_event(host.app, tray_open_item); }, true},
  };
  for (const auto& c : cases) {
    control->edit([](auto& state) { state.visible = false; });
    host.windows.run_on_main(c.act);
    EXPECT_EQ(control->snapshot().visible, c.reveals);
  }
}

}  // namespace
}  // namespace quenlark
