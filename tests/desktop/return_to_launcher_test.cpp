// The return to the launcher run as the supervisor runs it, on a task thread of its own, against
// the real window system: every question it asks of the windows and displays reaches GTK on the
// window thread, whose loop keeps turning meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "desktop_fixture.h"
#include "runtime/return_to_launcher.h"
#include "shared/launcher_page.h"
#include "shared/window_labels.h"
#include "windows/window_placement.h"

namespace quenlark::test {
namespace {

using namespace std::chrono_literals;

class ReturnToLauncher : public DesktopFixture {
 protected:
  std::shared_ptr<platform::gtk::GtkWebWindow> open(std::string_view label, std::string url) {
    platform::WindowOptions options;
    options.label = std::string(label);
    options.url = std::move(url);
    options.size = {800, 600};
    options.visible = true;
    auto created = system_->create_window(options);
    EXPECT_TRUE(created) << (created ? "" : created.error());
    return system_->gtk_window(label);
  }

  bool on_screen(platform::gtk::GtkWebWindow& window) {
    const auto size = window.outer_size();
    const auto position = window.outer_position();
    return size && position && is_window_on_screen(system_->displays(), *size, *position);
  }
};

TEST_F(ReturnToLauncher, FromATaskThreadBringsTheLauncherBackOnScreenInThePlaceOfTheWorkspace) {
  App& app = make_app();
  const std::string launcher_url = std::string(bundled_origin) + "/" + std::string(launcher_page);
  *lock_launcher_url_state(app.desktop()) = launcher_url;

  // Both windows lie beyond every display there is, as on a display that has gone since, and the
  // launcher is hidden while the workspace stands in its place.
  const platform::PhysicalPosition beyond{6000, 6000};
  auto launcher = open(agent_control_label, launcher_url);
  auto workspace = open(runtime_workspace_label, {});
  ASSERT_TRUE(launcher && workspace);
  for (auto* window : {launcher.get(), workspace.get()}) {
    ASSERT_TRUE(window->set_position(beyond));
    ASSERT_TRUE(spin_until([&] { return window->outer_position().value_or(platform::PhysicalPosition{}) == beyond; }));
  }
  ASSERT_TRUE(launcher->hide());
  workspace.reset();

  std::atomic<bool> returned{false};
  app.tasks().spawn("runtime supervisor", [&](std::stop_token) {
    return_to_launcher(app);
    returned = true;
  });
  ASSERT_TRUE(spin_until([&] { return returned.load(); }));

  EXPECT_TRUE(spin_until([&] { return system_->find_window(runtime_workspace_label) == nullptr; }));
  EXPECT_TRUE(launcher->is_visible().value_or(false));
  EXPECT_EQ(launcher->url().value_or(""), launcher_url);
  // Only the displays, read for the task, tell that the launcher's place is off screen.
  EXPECT_TRUE(spin_until([&] { return on_screen(*launcher); }))
      << launcher->outer_position().value_or(platform::PhysicalPosition{}).x;
}

}  // namespace
}  // namespace quenlark::test
