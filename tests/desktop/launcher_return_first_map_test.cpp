// The launcher shown again in the workspace's place after the runtime is lost, on the program
// itself at scale 2: the window manager first maps it there and at the workspace's size, never
// at a size of its own to be corrected a moment later. Every map is read from the display's own
// events, so no look comes too late to see it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "program_window_place.h"

namespace quenlark::test {
namespace {

class ProgramLauncherReturnFirstMap : public ProgramWindowPlace, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(use_desktop_manager(3840, 2160, GetParam())); }
};

TEST_P(ProgramLauncherReturnFirstMap, TenReturnsEachFirstMapTheLauncherInTheWorkspacesPlaceAndSize) {
  constexpr int returns = 10;
  // Every launch brings its workspace up and is lost; the third loss of a start ends the
  // supervisor's attempts, which takes the workspace away as well.
  constexpr int returns_per_start = 3;
  HostProgram program{json::array({shown_heartbeat_page})};
  display_->watch_first_maps();
  int done = 0;
  while (done < returns) {
    const pid_t pid = start(program, 2);
    std::optional<::Window> launcher_client;
    for (int in_start = 0; in_start < returns_per_start && done < returns; ++in_start) {
      ++done;
      SCOPED_TRACE("return " + std::to_string(done));
      ASSERT_NO_FATAL_FAILURE(wait_for_heartbeats(program, done));
      const auto shown = settled(program, pid, [&](const Seen& seen) {
        return !launcher_client || seen.client != *launcher_client;
      });
      ASSERT_TRUE(shown);
      // A size of the person's own at each return, unlike any the launcher had before, and no
      // smaller than the smallest the program allows.
      const Rect asked{301 + 41 * done, 203 + 23 * done, 1800 - 40 * done, 1200 - 20 * done};
      display_->move_and_resize(shown->client, asked.x, asked.y, asked.width, asked.height);
      const auto workspace = settled(program, pid, [&](const Seen& seen) {
        return seen.client == shown->client && seen.inner.width == asked.width && seen.inner.height == asked.height;
      });
      ASSERT_TRUE(workspace);

      const std::size_t maps_before = display_->maps_seen();
      ASSERT_TRUE(kill_latest_runtime(program)) << program.record_text();
      const auto launcher = launcher_in_place_of(program, pid, *workspace);
      ASSERT_TRUE(launcher) << "the workspace stood as " << workspace;
      launcher_client = launcher->client;
      const auto outermost = display_->outermost(launcher->client);
      ASSERT_TRUE(outermost);
      std::optional<Rect> first;
      ASSERT_TRUE(program.wait_until([&] { return (first = display_->first_mapped_after(maps_before, *outermost)).has_value(); },
                                     10s, 10ms));
      EXPECT_EQ(*first, launcher->frame) << "the launcher is now " << launcher;
    }
    ASSERT_TRUE(launcher_client);
    ASSERT_EQ(close_and_wait(program, pid, *launcher_client), 0) << program.record_text();
  }
}

INSTANTIATE_TEST_SUITE_P(UnderEachManager, ProgramLauncherReturnFirstMap, ::testing::Values("openbox", "icewm"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace quenlark::test
