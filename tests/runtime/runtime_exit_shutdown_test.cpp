/*
 * Drives send_runtime_shutdown and shutdown_runtime_for_exit against runtimes launched by the
 * fixture; launch options choose whether a runtime honours the shutdown line or reads its input at
 * all. send_runtime_shutdown sets desktop().runtime_stopping first and writes the shutdown line at
 * most once. shutdown_runtime_for_exit records exactly one action-journal entry with stage
 * native_close, whose body these tests compare, and every case ends with host exit code 0. The
 * fixture opens the journal in its constructor, before any test body runs, so the exit path has a
 * journal to write to.
 */
#include "runtime/runtime_exit_shutdown.h"

#include <gtest/gtest.h>

#include <signal.h>

#include "actions/action_journal.h"
#include "runtime/runtime_stdin.h"
#include "runtime/stand_in_fixture.h"

namespace quenlark {
namespace {

using namespace std::chrono_literals;

class RuntimeExitShutdownTest : public test::StandInTest {
 protected:
  // Timings is a parameter so a derived fixture can slow the exit polls; the journal file lives in
  // the test tree.
  explicit RuntimeExitShutdownTest(Timings timings = test::short_timings()) : StandInTest(timings) {
    EXPECT_TRUE(open_action_journal(desktop().action_journal, tree_ / "native-recovery.bin", clock_));
  }

  // The body of the one action the stop before exit recorded.
  json recorded_body() {
    // Exactly one pending entry is expected; on an empty journal it returns null instead of
    // calling back() on nothing.
    auto journal = desktop().action_journal.state.lock();
    EXPECT_EQ(journal->pending.size(), 1u);
    return journal->pending.empty() ? json() : journal->pending.back()["body"];
  }

  // Builds the expected entry body. The cases show that the second and third arguments of
  // shutdown_runtime_for_exit end up as autosave_completed and autosave_timed_out: for example,
  // (true, false) records completed true and timed out false.
  static json body(const char* status, bool completed, bool timed_out, bool stopped) {
    return json{{"autosave_completed", completed}, {"autosave_timed_out", timed_out},
                {"runtime_stopped", stopped},      {"stage", "native_close"},
                {"status", status}};
  }
};

TEST_F(RuntimeExitShutdownTest, SendsTheLineOnceHoweverOftenItIsAsked) {
  // The runtime ignores the line, so it stays up and keeps reading, which lets a second line
  // arrive after the first.
  launch({{"honour_shutdown", false}});
  send_runtime_shutdown(app());
  send_runtime_shutdown(app());
  EXPECT_TRUE(desktop().runtime_stopping);
  // A later line shows what went before it.
  ASSERT_TRUE(relay_control_response(app(), action_batch_control_message({"bat-1", {}})));
  // Waiting for two lines and finding shutdown only in the first shows that the repeated call
  // wrote nothing in between.
  const auto lines = wait_for_stdin_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "shutdown");
  EXPECT_NE(lines[1], "shutdown");
}

TEST_F(RuntimeExitShutdownTest, WithNothingRegisteredStillClaimsTheStop) {
  // Called before any launch, it still sets runtime_stopping, and that claim keeps the call after
  // the launch from writing a line. The 100 ms pause gives a stray line time to arrive.
  send_runtime_shutdown(app());
  EXPECT_TRUE(desktop().runtime_stopping);
  launch({{"honour_shutdown", false}});
  send_runtime_shutdown(app());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(stdin_lines().empty());
}

TEST_F(RuntimeExitShutdownTest, PanicsOnAPoisonedSlotAfterClaimingTheStop) {
  // A no-op hook keeps the panic quiet; it is reset at the end so later tests get the default
  // hook.
  set_panic_hook([](const PanicInfo&) noexcept {});
  test::poison(desktop().runtime_slot);
  try {
    send_runtime_shutdown(app());
    ADD_FAILURE() << "no panic";
  } catch (const Panic& raised) {
    EXPECT_EQ(raised.message, "runtime state poisoned");
  }
  // The flag is set even though reading the slot panicked, so the stop is claimed before the slot
  // is locked.
  EXPECT_TRUE(desktop().runtime_stopping);
  set_panic_hook(nullptr);
}

TEST_F(RuntimeExitShutdownTest, ARuntimeThatStopsPassesAndTheHostExits) {
  auto runtime = launch();
  auto supervisor = release_when_ended(runtime);
  // The runtime honours the line, so the stop passes with the autosave completed, no timeout and
  // the runtime stopped.
  shutdown_runtime_for_exit(app(), true, false);
  EXPECT_EQ(stdin_lines(), std::vector<std::string>{"shutdown"});
  EXPECT_EQ(recorded_body(), body("passed", true, false, true));
  EXPECT_EQ(windows_.exit_code(), 0);
}

TEST_F(RuntimeExitShutdownTest, AStuckRuntimeIsForcedAndFailsAndTheHostStillExits) {
  auto runtime = launch({{"honour_shutdown", false}});
  desktop().supervisor_running = true;  // a supervisor that never ends
  const auto started = std::chrono::steady_clock::now();
  shutdown_runtime_for_exit(app(), false, true);
  // The exit path waits at least 90 exit_stop_poll intervals before forcing the stop. The outcome
  // is failed with runtime_stopped false, yet the slot is emptied and the runtime ends by SIGKILL.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 90 * app().timings().exit_stop_poll);
  EXPECT_EQ(recorded_body(), body("failed", false, true, false));
  EXPECT_EQ(windows_.exit_code(), 0);
  EXPECT_FALSE(desktop().runtime_slot.lock()->has_value());
  const auto events = events_until_end(runtime);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->back().signal, SIGKILL);
}

TEST_F(RuntimeExitShutdownTest, APoisonedSlotLeavesTheWaitsToTheSupervisorFlag) {
  // With the slot unreadable there is no runtime to signal, and the entry still reports passed
  // with runtime_stopped true.
  test::poison(desktop().runtime_slot);
  shutdown_runtime_for_exit(app(), false, false);
  EXPECT_EQ(recorded_body(), body("passed", false, false, true));
  EXPECT_EQ(windows_.exit_code(), 0);
}

TEST_F(RuntimeExitShutdownTest, AnUnwritableLineForcesTheStopBeforeTheFirstPoll) {
  auto deaf = launch({{"read_stdin", false}});
  // A 256 KiB write that the runtime never reads fails first. The later shutdown line then cannot
  // be written, the stop is forced before any poll, and the runtime still ends.
  EXPECT_FALSE(desktop().runtime_slot.lock()->value().child->write_stdin(std::string(256 * 1024, 'x')));
  shutdown_runtime_for_exit(app(), true, true);
  EXPECT_EQ(recorded_body(), body("passed", true, true, true));
  EXPECT_TRUE(events_until_end(deaf));
}

// Polls far longer than any test waits: only a stop that does not poll at all can pass.
class RuntimeExitWithoutRuntimeTest : public RuntimeExitShutdownTest {
 protected:
  static Timings slow_polls() {
    Timings timings = test::short_timings();
    timings.exit_stop_poll = 10s;
    return timings;
  }
  RuntimeExitWithoutRuntimeTest() : RuntimeExitShutdownTest(slow_polls()) {}
};

TEST_F(RuntimeExitWithoutRuntimeTest, PassesWithoutWaiting) {
  const auto started = std::chrono::steady_clock::now();
  shutdown_runtime_for_exit(app(), false, false);
  // Finishing in less than one 10 s poll shows that no poll was waited on.
  EXPECT_LT(std::chrono::steady_clock::now() - started, app().timings().exit_stop_poll);
  EXPECT_EQ(recorded_body(), body("passed", false, false, true));
  EXPECT_TRUE(desktop().runtime_stopping);
  EXPECT_EQ(windows_.exit_code(), 0);
}

}  // namespace
}  // namespace quenlark
