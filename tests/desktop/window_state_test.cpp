/*
 * Checks that a window state keeper handed to the app through its setup hook stores the agent
 * control window's resized size under the key "main" once that window is closed.
 */
#include <gtest/gtest.h>

#include "app/setup_hook.h"
#include "desktop_fixture.h"
#include "platform/window_state.h"
#include "shared/window_labels.h"

namespace quenlark::test {
namespace {

TEST_F(DesktopFixture, TheLauncherPlacementIsKeptUnderMain) {
  const auto file = folders_.roaming_data / platform::window_state_file_name;
  const platform::PhysicalSize resized{760, 540};
  {
    // The keeper is scoped to this block, so it is gone before the file is read back below.
    platform::WindowStateKeeper keeper({file, track_window_state, map_window_state_label});
    App& app = make_app(&keeper);
    ASSERT_TRUE(run_setup_hook(app));
    auto window = system_->gtk_window(agent_control_label);
    ASSERT_TRUE(spin_until([&] { return window->is_visible().value_or(false); }));
    ASSERT_TRUE(window->set_size(resized));
    // The resize may not have happened when set_size returns, so this waits until the outer size
    // reads 760x540.
    ASSERT_TRUE(spin_until([&] { return window->outer_size().value_or(platform::PhysicalSize{}) == resized; }));
    // As at the end of an orderly exit: the close guard lets the close pass without a save.
    app.desktop().runtime_stopping = true;
    ASSERT_TRUE(window->close());
    ASSERT_TRUE(spin_until([&] { return system_->find_window(agent_control_label) == nullptr; }));
  }

  const auto stored = platform::read_window_state(file);
  // Exactly one entry, under "main".
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_TRUE(stored.count("main"));
  EXPECT_EQ(stored.at("main").width, resized.width);
  EXPECT_EQ(stored.at("main").height, resized.height);
}

}  // namespace
}  // namespace quenlark::test
