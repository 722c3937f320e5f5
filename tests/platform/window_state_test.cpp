/*
 * Checks that WindowStateKeeper writes window placements to a JSON file and gives them back to a
 * window that a later keeper tracks. The fixture's settings keep only the labels agent-control and
 * runtime-workspace, and fold both into one record named main; any other label maps to itself.
 * Each test opens windows through a fake window system and edits their state from outside.
 * Tracking and saving run inside run_on_main. The stored file is read back with read_window_state,
 * which yields an empty map when the file is missing or damaged.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/files.h"
#include "fake/fake_window_system.h"
#include "platform/window_state.h"

namespace quenlark::platform {
namespace {

class WindowStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps two test processes running at once from sharing a
    // file.
    folder_ = std::filesystem::temp_directory_path() / ("quenlark-window-state-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  WindowStateSettings settings() const {
    // The tests read folder_ / ".window-state.json" back, so they rely on window_state_file_name
    // being that name.
    return {folder_ / window_state_file_name,
            [](std::string_view label) { return label == "agent-control" || label == "runtime-workspace"; },
            [](std::string_view label) {
              return label == "agent-control" || label == "runtime-workspace" ? std::string("main")
                                                                               : std::string(label);
            }};
  }

  std::shared_ptr<fake::FakeWindow> open(fake::FakeWindowSystem& system, const std::string& label) {
    // EXPECT_TRUE is used because a fatal assertion cannot appear in a function that returns a
    // value. Every window opens at 1120 by 700.
    EXPECT_TRUE(system.create_window(WindowOptions{label, "", "", {1120, 700}, {}, {}, true}));
    return system.fake_window(label);
  }

  std::filesystem::path folder_;
};

TEST_F(WindowStateTest, BothMainWindowsShareOnePlacement) {
  fake::FakeWindowSystem system;
  {
    // The inner scope ends the first keeper and its windows before a second keeper reads the file,
    // as a restart would.
    WindowStateKeeper keeper(settings());
    auto control = open(system, "agent-control");
    auto confirmation = open(system, "confirmation");
    system.run_on_main([&] {
      keeper.track(control);
      keeper.track(confirmation);
    });
    control->edit([](auto& state) {
      state.size = {1300, 820};
      state.position = {40, 60};
    });
    // The confirmation window is tracked and changed, but its label is not kept, so its 10 by 10
    // size must appear nowhere in the file.
    confirmation->edit([](auto& state) { state.size = {10, 10}; });
    system.run_on_main([&] { ASSERT_TRUE(keeper.save()); });
  }

  const auto stored = read_window_state(folder_ / ".window-state.json");
  ASSERT_EQ(stored.size(), 1u);  // confirmation is not kept
  const WindowStateRecord& main = stored.at("main");
  EXPECT_EQ(main.width, 1300u);
  EXPECT_EQ(main.height, 820u);
  EXPECT_EQ(main.x, 40);
  EXPECT_EQ(main.y, 60);
  EXPECT_FALSE(main.maximized);

  // A different label that also maps to main, so tracking it must apply the placement saved from
  // agent-control.
  WindowStateKeeper restarted(settings());
  auto workspace = open(system, "runtime-workspace");
  system.run_on_main([&] { restarted.track(workspace); });
  const auto restored = workspace->snapshot();
  EXPECT_EQ(restored.size, (PhysicalSize{1300, 820}));
  EXPECT_EQ(restored.position, (PhysicalPosition{40, 60}));
  EXPECT_FALSE(restored.maximized);
}

// The launcher hidden behind the workspace keeps the placement it gave way with; saving must keep
// the workspace's, whichever window was followed first.
TEST_F(WindowStateTest, AHiddenWindowDoesNotReplaceTheShownOnesPlacement) {
  fake::FakeWindowSystem system;
  {
    WindowStateKeeper keeper(settings());
    auto workspace = open(system, "runtime-workspace");
    auto control = open(system, "agent-control");
    system.run_on_main([&] {
      keeper.track(workspace);
      keeper.track(control);
    });
    // Control keeps its default 1120 by 700, so had the hidden window's placement been written,
    // the width would read 1120, not 900.
    workspace->edit([](auto& state) { state.size = {900, 640}; });
    control->edit([](auto& state) { state.visible = false; });
    system.run_on_main([&] { ASSERT_TRUE(keeper.save()); });
  }
  const auto stored = read_window_state(folder_ / ".window-state.json");
  EXPECT_EQ(stored.at("main").width, 900u);
  EXPECT_EQ(stored.at("main").height, 640u);
}

// A maximized or full-screen window keeps the placement it returns to; only the maximized state
// is given back at the next start.
TEST_F(WindowStateTest, AnEnlargedWindowKeepsThePlacementItReturnsTo) {
  struct Case {
    const char* name;
    bool maximized;
    bool fullscreen;
  };
  for (const Case& enlarged : {Case{"maximized", true, false}, Case{"full screen", false, true},
                               Case{"maximized and full screen", true, true}}) {
    SCOPED_TRACE(enlarged.name);
    // Each case starts with no file, so the restart below reads only this case's saves.
    std::filesystem::remove_all(folder_);
    fake::FakeWindowSystem system;
    WindowStateKeeper keeper(settings());
    auto control = open(system, "agent-control");
    system.run_on_main([&] { keeper.track(control); });
    control->edit([](auto& state) {
      state.size = {900, 600};
      state.position = {5, 6};
    });
    // The first save records the normal placement, 900 by 600 at 5, 6. The second save comes after
    // the window grows to 1920 by 1080 at 0, 0, and must leave those numbers alone and change only
    // the flags.
    system.run_on_main([&] { ASSERT_TRUE(keeper.save()); });
    control->edit([&](auto& state) {
      state.maximized = enlarged.maximized;
      state.fullscreen = enlarged.fullscreen;
      state.size = {1920, 1080};
      state.position = {0, 0};
    });
    system.run_on_main([&] { ASSERT_TRUE(keeper.save()); });

    const auto main = read_window_state(folder_ / ".window-state.json").at("main");
    EXPECT_EQ(main.maximized, enlarged.maximized);
    EXPECT_EQ(main.fullscreen, enlarged.fullscreen);
    EXPECT_EQ(main.width, 900u);
    EXPECT_EQ(main.height, 600u);
    EXPECT_EQ(main.x, 5);
    EXPECT_EQ(main.y, 6);

    auto workspace = open(system, "runtime-workspace");
    WindowStateKeeper restarted(settings());
    system.run_on_main([&] { restarted.track(workspace); });
    EXPECT_EQ(workspace->snapshot().maximized, enlarged.maximized);
    // Full screen is written to the file but never given back; maximized is.
    EXPECT_FALSE(workspace->snapshot().fullscreen);
    EXPECT_EQ(workspace->snapshot().size, (PhysicalSize{900, 600}));
    EXPECT_EQ(workspace->snapshot().position, (PhysicalPosition{5, 6}));
  }
}

// A window manager draws its frame around the window, and says how wide it is only when it
// likes: the kept size is the window's own, so a start under another frame, or under a frame
// not told yet, gives the window back the size it had.
TEST_F(WindowStateTest, TheKeptSizeIsTheSameUnderEveryFrame) {
  // One frame size per start, and the same one twice. At start 0 the window measures 902 by 624
  // with frame {2, 24}. Then 902 - 2 = 900 and 624 - 24 = 600 is what is kept and what every later
  // start must show.
  const PhysicalSize frames[] = {{2, 24}, {0, 22}, {0, 0}, {2, 25}, {2, 24}};
  fake::FakeWindowSystem system;
  for (std::size_t start = 0; start < std::size(frames); ++start) {
    WindowStateKeeper keeper(settings());
    auto control = open(system, "agent-control");
    // The frame is set before tracking, so the stored size is given back under this start's frame.
    control->edit([&](auto& state) { state.frame = frames[start]; });
    system.run_on_main([&] { keeper.track(control); });
    if (start == 0) {
      control->edit([](auto& state) {
        state.size = {902, 624};
        state.position = {70, 40};
      });
    } else {
      EXPECT_EQ(control->inner_size().value(), (PhysicalSize{900, 600})) << "start " << start;
      EXPECT_EQ(control->outer_position().value(), (PhysicalPosition{70, 40})) << "start " << start;
    }
    system.run_on_main([&] { ASSERT_TRUE(keeper.save()); });
    // The same window system serves every start, so the window is destroyed before the next start
    // opens one with the same label.
    system.run_on_main([&] { (void)control->destroy(); });
    const auto main = read_window_state(folder_ / ".window-state.json").at("main");
    EXPECT_EQ(main.width, 900u) << "start " << start;
    EXPECT_EQ(main.height, 600u) << "start " << start;
  }
}

TEST_F(WindowStateTest, DamagedFileReadsAsEmpty) {
  std::filesystem::create_directories(folder_);
  // Empty text, an unfinished object, an array, a record that is not an object, and a repeated key
  // each make the whole file read as empty.
  for (const char* text : {"", "{", "[1,2]", "{\"main\": 3}", "{\"main\":{},\"main\":{}}"}) {
    ASSERT_TRUE(replace_file(folder_ / ".window-state.json", folder_ / "tmp", text));
    EXPECT_TRUE(read_window_state(folder_ / ".window-state.json").empty()) << text;
  }
  EXPECT_TRUE(read_window_state(folder_ / "missing.json").empty());
}

}  // namespace
}  // namespace quenlark::platform
