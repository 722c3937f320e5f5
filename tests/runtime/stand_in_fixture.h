#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/panic.h"
#include "fake/containment_place.h"
#include "fake/fake_window_system.h"
#include "fake/hang_limit.h"
#include "fake/manual_clock.h"
#include "fake/temporary_tree.h"
#include "platform/posix/posix_process_shell.h"
#include "runtime/launch_plan.h"
#include "runtime/runtime_containment.h"
#include "runtime/runtime_launch_command.h"
#include "runtime/runtime_process_control.h"
#include "runtime/stand_in_record.h"
#include "shared/app.h"

namespace quenlark::test {

using namespace std::chrono_literals;

inline const std::filesystem::path kHostExecutable = std::filesystem::path(QUENLARK_BINARY_DIR) / "quenlark-desktop";

// The timings of these tests: every wait short, every count as in production. A stand-in that
// is asked to stop has the watchdog's time and a hundred polls to do so, which a busy machine
// must not use up.
inline Timings short_timings() {
  Timings timings;
  timings.stop_watchdog = 2s;
  timings.exit_stop_poll = 20ms;
  timings.stdin_write_timeout = 300ms;
  return timings;
}

// Where these tests contain their runtimes: the process group; in the second run of the
// runtime tests (QUENLARK_TEST_CONTAINMENT=cgroup) a cgroup, where this machine lets the host
// make one.
inline bool cgroup_run() {
  const char* chosen = std::getenv("QUENLARK_TEST_CONTAINMENT");
  return chosen != nullptr && std::string_view(chosen) == "cgroup";
}
inline platform::ContainmentPlace test_containment_place() {
  if (cgroup_run()) return fake::containment_place(platform::writable_cgroup_parent());
  return fake::containment_place();
}

// The cgroup run has nothing to show where no cgroup can be made.
inline void skip_a_cgroup_run_without_cgroups() {
  if (cgroup_run() && !test_containment_place().cgroup_parent) GTEST_SKIP() << "this machine lets the host make no cgroup";
}

// A stand-in runtime launched as the supervisor launches it: planned, spawned under the launch
// contract, contained and registered in the runtime slot.
struct LaunchedRuntime {
  RuntimeLaunchPlan plan;
  platform::SpawnedProcess spawned;
  std::uint64_t generation = 0;
  pid_t pid = 0;
};

// The application with the real process shell, a fake desktop and a private directory that
// holds the stand-in's script, its record and the resource directory.
class StandInTest : public ::testing::Test {
 protected:
  explicit StandInTest(Timings timings = short_timings())
      : shell_(timings.stdin_write_timeout, test_containment_place()),
        app_(std::make_unique<App>(AppServices{windows_, shell_, clock_, {}, timings})) {
    std::filesystem::create_directories(resource_root());
  }
  void SetUp() override { skip_a_cgroup_run_without_cgroups(); }

  App& app() { return *app_; }
  DesktopRuntime& desktop() { return app_->desktop(); }
  std::filesystem::path resource_root() const { return tree_ / "resources"; }
  std::filesystem::path record_path() const { return tree_ / "record.jsonl"; }

  // Launches the stand-in with `script` as what this launch does (empty: well-mannered).
  LaunchedRuntime launch(json script = json::object()) {
    const auto script_path = tree_ / ("script-" + std::to_string(++scripts_) + ".json");
    std::ofstream(script_path) << json{{"record", record_path().string()}, {"launches", {script}}}.dump();
    auto plan = prepare_runtime_launch(kHostExecutable);
    EXPECT_TRUE(plan) << plan.error();
    auto request = runtime_spawn_request(*plan, "fabrin", resource_root());
    request.environment.emplace_back("QUENLARK_STAND_IN_SCRIPT", script_path.string());
    auto spawned = shell_.spawn(request);
    EXPECT_TRUE(spawned) << spawned.error();
    const std::uint64_t generation = ++desktop().launch_generation;
    auto runtime = contain_runtime_process(shell_, spawned->child, generation);
    EXPECT_TRUE(runtime) << runtime.error();
    register_runtime_child(desktop(), std::move(*runtime));
    const auto pid = static_cast<pid_t>(spawned->child->pid());
    return {std::move(*plan), std::move(*spawned), generation, pid};
  }

  std::vector<json> records() const { return read_stand_in_record(record_path()); }
  std::vector<std::string> stdin_lines() const { return stand_in_stdin_lines(record_path()); }

  // Waits until the stand-ins have recorded `count` standard-input lines.
  std::vector<std::string> wait_for_stdin_lines(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + hang_limit;
    while (stdin_lines().size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return stdin_lines();
  }

  // The runtime's events up to its end; nothing when it does not end within `patience`.
  static std::optional<std::vector<platform::ProcessEvent>> events_until_end(
      LaunchedRuntime& runtime, std::chrono::milliseconds patience = hang_limit) {
    std::vector<platform::ProcessEvent> events;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto event = runtime.spawned.events->receive_for(left);
      if (!event) return std::nullopt;
      events.push_back(std::move(*event.value));
      if (events.back().kind == platform::ProcessEventKind::terminated) return events;
    }
  }

  // What the supervisor does when its runtime ends: it takes it out of the slot.
  std::jthread release_when_ended(LaunchedRuntime& runtime) {
    return std::jthread([this, &runtime] {
      if (events_until_end(runtime)) (void)take_runtime_child(desktop(), runtime.generation);
    });
  }

  fake::TemporaryTree tree_;
  fake::FakeWindowSystem windows_;
  fake::ManualClock clock_;
  platform::PosixProcessShell shell_;
  std::unique_ptr<App> app_;
  int scripts_ = 0;
};

template <class Guarded>
void poison(Guarded& guarded) {
  try {
    auto guard = guarded.lock();
    throw Panic{"holder failed"};
  } catch (const Panic&) {
  }
}

}  // namespace quenlark::test
