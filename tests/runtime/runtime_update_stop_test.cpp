#include "runtime/runtime_update_stop.h"

#include <gtest/gtest.h>

#include <signal.h>

#include "runtime/runtime_process_control.h"
#include "runtime/stand_in_fixture.h"

namespace quenlark {
namespace {

using namespace std::chrono_literals;

using RuntimeUpdateStopTest = test::StandInTest;

TEST_F(RuntimeUpdateStopTest, ARuntimeThatObeysStopsWithoutForce) {
  auto runtime = launch();
  // As the supervisor does: the ended runtime leaves the slot.
  std::optional<platform::ProcessEvent> end;
  // The thread plays the supervisor: it waits for the end and takes the child out of the slot,
  // which lets the stop find the slot empty.
  std::jthread supervisor([&] {
    if (auto events = events_until_end(runtime)) end = events->back();
    (void)take_runtime_child(desktop(), runtime.generation);
  });
  EXPECT_TRUE(stop_runtime_for_update(app()));
  supervisor.join();
  EXPECT_EQ(stdin_lines(), std::vector<std::string>{"shutdown"});
  EXPECT_TRUE(desktop().runtime_stopping);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exit_code, 0);
}

TEST_F(RuntimeUpdateStopTest, AnUnwritableLineStopsTheGroupAtOnce) {
  auto deaf = launch({{"read_stdin", false}});
  EXPECT_FALSE(desktop().runtime_slot.lock()->value().child->write_stdin(std::string(256 * 1024, 'x')));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop_runtime_for_update(app()));
  // The stop came before the polls, where a runtime that is waited for takes all of them.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100 * app().timings().exit_stop_poll);
  EXPECT_FALSE(desktop().runtime_slot.lock()->has_value());
  const auto events = events_until_end(deaf);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->back().signal, SIGKILL);
}

TEST_F(RuntimeUpdateStopTest, AStuckSupervisorFailsAfterTheForcedStop) {
  auto runtime = launch({{"honour_shutdown", false}});
  // The flag is set by hand and never cleared, so the stop waits out all its polls and then fails.
  desktop().supervisor_running = true;  // a supervisor that never ends
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(stop_runtime_for_update(app()).error(), "Quenlark's local runtime did not stop in time for the update.");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100 * app().timings().exit_stop_poll);
  EXPECT_TRUE(desktop().runtime_stopping);
  // The runtime was still killed, with SIGKILL, and left the slot before the failure was reported.
  EXPECT_FALSE(desktop().runtime_slot.lock()->has_value());
  const auto events = events_until_end(runtime);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->back().signal, SIGKILL);
}

TEST_F(RuntimeUpdateStopTest, APoisonedSlotIsTheShutdownStateSentence) {
  // A slot whose lock panics fails the stop with its own sentence, yet the stopping flag is still
  // set.
  test::poison(desktop().runtime_slot);
  EXPECT_EQ(stop_runtime_for_update(app()).error(), "Quenlark's runtime shutdown state is unavailable.");
  EXPECT_TRUE(desktop().runtime_stopping);
}

TEST_F(RuntimeUpdateStopTest, NothingRunningPassesAtOnce) {
  EXPECT_TRUE(stop_runtime_for_update(app()));
  EXPECT_TRUE(desktop().runtime_stopping);
}

}  // namespace
}  // namespace quenlark
