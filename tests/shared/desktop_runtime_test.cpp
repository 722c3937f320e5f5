/*
 * Tests the shared desktop state held by App: its initial values, the atomic claim and take
 * helpers, and the panics raised when a guarded field's lock is poisoned. Each test builds App
 * from fake windows, a process shell that fails every spawn, a manual clock and value-initialized
 * folders and timings, so no real process or window is involved.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/panic.h"
#include "fake/fake_window_system.h"
#include "fake/manual_clock.h"
#include "shared/app.h"

namespace quenlark {
namespace {

// Refuses every spawn, so any attempt to start a runtime in these tests fails at once.
class NoProcesses final : public platform::ProcessShell {
 public:
  Result<platform::SpawnedProcess> spawn(const platform::SpawnRequest&) override {
    return fail("no processes in this test");
  }
};

TEST(DesktopRuntimeTest, StartsWithEveryFieldAtItsInitialValue) {
  fake::FakeWindowSystem windows;
  NoProcesses processes;
  fake::ManualClock clock;
  App app({windows, processes, clock, {}, {}});
  DesktopRuntime& state = app.desktop();

  EXPECT_FALSE(state.runtime_slot.lock()->has_value());
  EXPECT_FALSE(state.resource_path.lock()->has_value());
  EXPECT_FALSE(state.launcher_url.lock()->has_value());
  EXPECT_FALSE(state.trusted_runtime_origin.lock()->has_value());
  EXPECT_EQ(*state.requested_agent.lock(), "");
  EXPECT_FALSE(state.active_agent.lock()->has_value());
  EXPECT_FALSE(state.close_request.lock()->has_value());
  EXPECT_FALSE(state.update_save_request.lock()->has_value());
  EXPECT_TRUE(state.renderer_recovery.lock()->registrations.empty());
  EXPECT_EQ(state.renderer_recovery.lock()->renderer_generation, 0u);
  EXPECT_FALSE(state.diagnostics_store.directory.lock()->has_value());
  // The manual clock does not move by itself, so the startup timer set at construction equals the
  // clock's current reading.
  EXPECT_EQ(*state.startup_timer.lock(), clock.monotonic_now());
  for (const auto* counter : {&state.launch_generation, &state.update_generation,
                              &state.cancelled_update_generation})
    EXPECT_EQ(counter->load(), 0u);
  for (const auto* flag : {&state.update_download_active, &state.supervisor_running,
                           &state.restart_requested, &state.announce_agent, &state.runtime_stopping,
                           &state.close_allowed, &state.smoke_watcher_started,
                           &state.workspace_presented})
    EXPECT_FALSE(flag->load());
  EXPECT_FALSE(app.music().lease_operations.is_poisoned());
  EXPECT_TRUE(app.trusted_control().pending.lock()->empty());
}

TEST(DesktopRuntimeTest, ExactlyOneRacerClaimsTheSupervisor) {
  fake::FakeWindowSystem windows;
  NoProcesses processes;
  fake::ManualClock clock;
  App app({windows, processes, clock, {}, {}});
  // Fifty rounds of sixteen threads that all spin on go, so their claim_flag calls overlap; the
  // flag is reset to false before each round.
  for (int round = 0; round < 50; ++round) {
    app.desktop().supervisor_running = false;
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::jthread> racers;
    for (int i = 0; i < 16; ++i)
      racers.emplace_back([&] {
        while (!go) std::this_thread::yield();
        if (claim_flag(app.desktop().supervisor_running)) ++winners;
      });
    go = true;
    // Clearing the vector joins every jthread, so all claims have finished before winners is read.
    racers.clear();
    EXPECT_EQ(winners.load(), 1);
  }
}

TEST(DesktopRuntimeTest, PoisonedStateAccessorsPanicWithTheirText) {
  // A no-op hook keeps the deliberate panics below from reaching the default panic handling; it is
  // reset to null at the end.
  set_panic_hook([](const PanicInfo&) noexcept {});
  fake::FakeWindowSystem windows;
  NoProcesses processes;
  fake::ManualClock clock;
  App app({windows, processes, clock, {}, {}});
  DesktopRuntime& state = app.desktop();
  // Throwing Panic while the guard is held poisons that field's lock.
  const auto poison = [](auto& guarded) {
    try {
      auto guard = guarded.lock();
      throw Panic{"holder failed"};
    } catch (const Panic&) {
    }
  };
  poison(state.launcher_url);
  poison(state.runtime_slot);
  poison(state.resource_path);
  const auto panic_text = [](auto&& step) -> std::string {
    try {
      step();
    } catch (const Panic& raised) {
      return raised.message;
    }
    return "";
  };
  EXPECT_EQ(panic_text([&] { lock_launcher_url_state(state); }), "launcher URL state poisoned");
  EXPECT_EQ(panic_text([&] { lock_runtime_state(state); }), "runtime state poisoned");
  EXPECT_EQ(panic_text([&] { lock_resource_path_state(state); }), "resource path state poisoned");
  // requested_agent was not poisoned, so its accessor returns normally and the lambda yields the
  // empty string.
  EXPECT_EQ(panic_text([&] { lock_requested_agent_state(state); }), "");
  set_panic_hook(nullptr);
}

TEST(DesktopRuntimeTest, TakeFlagConsumesARequestOnce) {
  std::atomic<bool> requested{true};
  // take_flag returns true and clears the flag, so a second call on the same request sees false.
  EXPECT_TRUE(take_flag(requested));
  EXPECT_FALSE(take_flag(requested));
}

}  // namespace
}  // namespace quenlark
