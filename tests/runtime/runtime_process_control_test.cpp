/*
 * Checks stop_runtime, take_runtime_child and stop_runtime_process_group around the registered
 * runtime slot. stop_runtime writes the shutdown line; if that same runtime is still registered
 * when stop_watchdog runs out, it is ended by SIGKILL. A later generation registered in the
 * meantime is left alone, and a runtime whose input cannot be written is stopped at once.
 * take_runtime_child moves the RuntimeChild out only when the generation matches and the slot is
 * not poisoned. stop_runtime_process_group succeeds when either the job terminates or the process
 * is killed, and ending the group also ends a grandchild.
 */
#include "runtime/runtime_process_control.h"

#include <gtest/gtest.h>

#include <signal.h>

#include "../platform/process_test_support.h"
#include "runtime/stand_in_fixture.h"

namespace quenlark {
namespace {

using namespace std::chrono_literals;

using test::StandInTest;

// True when the slot, read under its lock, holds a RuntimeChild.
bool registered(DesktopRuntime& desktop) { return desktop.runtime_slot.lock()->has_value(); }

using RuntimeStopTest = StandInTest;

TEST_F(RuntimeStopTest, WithNothingRegisteredSucceedsAndWritesNothing) {
  EXPECT_TRUE(stop_runtime(app()));
  EXPECT_FALSE(registered(desktop()));
}

TEST_F(RuntimeStopTest, PoisonedSlotIsUnavailable) {
  auto runtime = launch();
  test::poison(desktop().runtime_slot);
  // A poisoned slot makes the stop fail before anything is written or ended: 200 ms pass with the
  // runtime alive and no input line.
  EXPECT_EQ(stop_runtime(app()).error(), "Runtime state is unavailable.");
  EXPECT_FALSE(events_until_end(runtime, 200ms)) << "nothing was stopped";
  EXPECT_TRUE(stdin_lines().empty());
}

TEST_F(RuntimeStopTest, EndsARuntimeThatIgnoresTheLineOnceTheWatchdogRanOut) {
  auto runtime = launch({{"honour_shutdown", false}});
  ASSERT_TRUE(stop_runtime(app()));
  EXPECT_EQ(wait_for_stdin_lines(1), std::vector<std::string>{"shutdown"});
  // The runtime is still running 200 ms after the line, so the SIGKILL that follows comes from the
  // watchdog and not from the stop call itself.
  EXPECT_FALSE(events_until_end(runtime, 200ms)) << "stopped before the watchdog ran out";
  const auto events = events_until_end(runtime);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->back().signal, SIGKILL);
  EXPECT_FALSE(registered(desktop()));
}

TEST_F(RuntimeStopTest, SparesARuntimeThatStoppedInTime) {
  auto runtime = launch();
  ASSERT_TRUE(stop_runtime(app()));
  const auto events = events_until_end(runtime);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->back().exit_code, 0);
  // As the supervisor does when its runtime ends, a later launch is registered meanwhile.
  ASSERT_TRUE(take_runtime_child(desktop(), runtime.generation));
  auto next = launch({{"honour_shutdown", false}});
  // Sleeping for the watchdog's whole delay plus a 300 ms margin lets any watchdog armed by the
  // first stop run; the new generation must still be alive and registered.
  std::this_thread::sleep_for(app().timings().stop_watchdog + 300ms);
  EXPECT_FALSE(events_until_end(next, 10ms)) << "the watchdog ended a later launch";
  ASSERT_TRUE(registered(desktop()));
  EXPECT_EQ(desktop().runtime_slot.lock()->value().generation, next.generation);
}

TEST_F(RuntimeStopTest, SparesANewerGenerationOfARuntimeThatIgnoredTheLine) {
  auto stuck = launch({{"honour_shutdown", false}});
  ASSERT_TRUE(stop_runtime(app()));
  EXPECT_EQ(wait_for_stdin_lines(1).size(), 1u);
  // The supervisor ends the old launch on its own and starts the next one.
  ASSERT_TRUE(stop_runtime_process_group(*take_runtime_child(desktop(), stuck.generation)));
  auto next = launch({{"honour_shutdown", false}});
  std::this_thread::sleep_for(app().timings().stop_watchdog + 300ms);
  EXPECT_FALSE(events_until_end(next, 10ms));
  EXPECT_TRUE(registered(desktop()));
}

TEST_F(RuntimeStopTest, StopsAtOnceWhenTheLineCannotBeWritten) {
  auto deaf = launch({{"read_stdin", false}});
  // A line the runtime never reads closes its input once the write gives up.
  const std::string flood(256 * 1024, 'x');
  EXPECT_FALSE(desktop().runtime_slot.lock()->value().child->write_stdin(flood));
  // stop_runtime succeeds and empties the slot at once instead of leaving the runtime to the
  // watchdog.
  ASSERT_TRUE(stop_runtime(app()));
  EXPECT_FALSE(registered(desktop()));
  const auto events = events_until_end(deaf);
  ASSERT_TRUE(events) << "not stopped at once";
  EXPECT_EQ(events->back().signal, SIGKILL);
}

using TakeRuntimeChildTest = StandInTest;

TEST_F(TakeRuntimeChildTest, TakesOnlyTheRegisteredGeneration) {
  // Refuses an empty slot, a different generation and a poisoned slot, and leaves whatever the
  // slot held in place.
  EXPECT_FALSE(take_runtime_child(desktop(), 1));
  // RuntimeChild is aggregate-initialised as child, generation, job; a null child and job do here
  // because only the generation is compared.
  register_runtime_child(desktop(), RuntimeChild{nullptr, 2, nullptr});
  EXPECT_FALSE(take_runtime_child(desktop(), 1));
  EXPECT_TRUE(desktop().runtime_slot.lock()->has_value());
  test::poison(desktop().runtime_slot);
  EXPECT_FALSE(take_runtime_child(desktop(), 2));
  EXPECT_TRUE(desktop().runtime_slot.lock()->has_value());
}

TEST_F(TakeRuntimeChildTest, MovesTheMatchingGenerationOut) {
  register_runtime_child(desktop(), RuntimeChild{nullptr, 3, nullptr});
  const auto taken = take_runtime_child(desktop(), 3);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->generation, 3u);
  EXPECT_FALSE(desktop().runtime_slot.lock()->has_value());
}

// A process and a job that answer as they are told.
struct ScriptedChild final : platform::ChildProcess {
  // kills chooses whether kill() succeeds; pid and write_stdin always give the same answer.
  explicit ScriptedChild(bool kills) : kills(kills) {}
  std::uint32_t pid() const override { return 1; }
  Status write_stdin(std::string_view) override { return ok(); }
  Status kill() override { return kills ? ok() : fail("gone"); }
  bool kills;
};
struct ScriptedJob final : platform::ProcessJob {
  ScriptedJob(bool terminates, bool* ended) : terminates(terminates), ended(ended) {}
  Status terminate() override { return terminates ? ok() : fail("denied"); }
  // Records its own destruction through ended, so the test can see that the job was released.
  ~ScriptedJob() override { *ended = true; }
  bool terminates;
  bool* ended;
};

TEST(StopRuntimeProcessGroupTest, SucceedsWhenEitherTheJobOrTheProcessEnds) {
  const struct {
    bool terminates, kills, succeeds;
  } cases[] = {{true, true, true}, {false, true, true}, {true, false, true}, {false, false, false}};
  for (const auto& test : cases) {
    bool job_released = false;
    const auto stopped = stop_runtime_process_group(
        {std::make_shared<ScriptedChild>(test.kills), 1, std::make_unique<ScriptedJob>(test.terminates, &job_released)});
    EXPECT_EQ(stopped.has_value(), test.succeeds) << test.terminates << test.kills;
    if (!test.succeeds) {
      EXPECT_EQ(stopped.error(), "The system could not stop the runtime process group.");
    }
    EXPECT_TRUE(job_released);
  }
}

using RuntimeProcessGroupTest = StandInTest;

TEST_F(RuntimeProcessGroupTest, AGrandchildEndsWithTheGroup) {
  auto runtime = launch({{"grandchild", true}});
  pid_t grandchild = 0;
  // Polls the launch records until one of them reports the grandchild's pid.
  test::eventually([&] {
    for (const json& entry : records())
      if (entry.contains("grandchild")) grandchild = entry["grandchild"];
    return grandchild != 0;
  });
  ASSERT_NE(grandchild, 0);
  // The grandchild must be alive before the stop, or its end afterwards would prove nothing.
  ASSERT_FALSE(test::process_ended(grandchild));
  ASSERT_TRUE(stop_runtime_process_group(*take_runtime_child(desktop(), runtime.generation)));
  EXPECT_TRUE(test::process_ends_within(grandchild, test::hang_limit));
  EXPECT_TRUE(test::process_ends_within(runtime.pid, test::hang_limit));
}

TEST_F(RuntimeProcessGroupTest, TheRuntimeEndsWhenItsHostIsKilled) {
  // A host of its own, killed outright: no stop of any kind reaches the runtime, which does
  // not read its input either, so only its tie to the host can end it.
  const auto script = tree_ / "deaf.json";
  // One launch that never reads its input, so no shutdown line can end it.
  std::ofstream(script) << json{{"launches", {{{"read_stdin", false}}}}}.dump();
  // Starts the host binary with the runtime executable's path as its argument and the script path
  // in its environment.
  auto host = shell_.spawn({QUENLARK_SHELL_HOST,
                            {(std::filesystem::path(QUENLARK_BINARY_DIR) / "quenlark-runtime").string()},
                            {{"QUENLARK_STAND_IN_SCRIPT", script.string()}}});
  ASSERT_TRUE(host) << host.error();
  // The host's first output line is taken as the runtime's pid.
  const pid_t runtime = std::stoi(test::first_line(*host->events));
  ASSERT_FALSE(test::process_ended(runtime));
  ASSERT_TRUE(host->child->kill());
  EXPECT_TRUE(test::process_ends_within(runtime, test::hang_limit));
}

}  // namespace
}  // namespace quenlark
