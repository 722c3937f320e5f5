// The supervisor against the real stand-in runtime on the fake desktop.
#include <gtest/gtest.h>

#include <atomic>

#include "core/panic.h"
#include "fake/process_stat.h"
#include "runtime/runtime_exit_shutdown.h"
#include "runtime/runtime_output_buffer.h"
#include "runtime/supervisor_fixture.h"

namespace quenlark {
namespace {

using namespace std::chrono_literals;
using namespace test;

// The sentences expected in restarting and fatal events. Events are compared whole, so any change
// to the supervisor's wording fails these tests.
const std::string kDeadline = "The private workspace did not attest its runtime before launch.";
const std::string kInvalidEvidence = "The private workspace returned invalid or stale runtime launch evidence.";
const std::string kBoundary = "The private workspace exceeded its native output boundary.";
const std::string kUnexpected = "The selected agent's private workspace stopped unexpectedly.";
const std::string kUnsafe = "The local runtime returned an unsafe launch address.";

// Startup phases the supervisor records: a spawn at the start of each attempt, a pass once the
// runtime is ready, and exhaustion carrying the attempt number of the last try.
json spawn_phase(int attempt) { return {{"status", "started"}, {"stage", "runtime_spawn"}, {"attempt", attempt}}; }
json ready_phase(int attempt) { return {{"status", "passed"}, {"stage", "runtime_ready"}, {"attempt", attempt}}; }
json exhausted_phase(int attempt) {
  return {{"status", "failed"}, {"stage", "supervisor_exhausted"}, {"attempt", attempt}, {"reason", "runtime_start_failed"}};
}
// This phase carries no attempt. It is expected once per supervisor, ahead of any spawn phase.
const json kSupervisorStart = {{"status", "started"}, {"stage", "supervisor_start"}};

std::string runtime_line(const char* event) {
  return json{{"contract", "quenlark.desktop-runtime.v1"}, {"event", event}}.dump() + "\n";
}

// Supervisor tests on the fixture's host, which records runtime events, startup phases, spawns and
// windows for the checks below.
class RuntimeSupervisorTest : public SupervisorTest {
 protected:
  using SupervisorTest::SupervisorTest;

  // Starts the supervisor and waits for the workspace of a normal start.
  void start_and_wait_for_workspace(std::size_t events = 3) {
    // The default of three events is a normal start: starting_runtime, opening_agent, then
    // workspace_ready.
    ASSERT_TRUE(start_runtime_supervisor(app()));
    ASSERT_TRUE(wait_for_events(events)) << json(runtime_events()).dump();
    // The events alone do not show that the window appeared, so this also waits for the workspace
    // to exist and be visible.
    ASSERT_TRUE(wait_until([&] { return workspace() && workspace()->snapshot().visible; }));
  }
};

TEST_F(RuntimeSupervisorTest, ANormalStartShowsTheWorkspaceInPlaceOfTheLauncher) {
  start_and_wait_for_workspace();
  // A normal start reports the same attempt, 1, in both of its starting events, with no restart in
  // between.
  EXPECT_EQ(runtime_events(), (std::vector<json>{starting(1, "starting_runtime"), starting(1, "opening_agent"), workspace_ready()}));
  EXPECT_EQ(startup_phases(), (std::vector<json>{kSupervisorStart, spawn_phase(1), ready_phase(1)}));

  const auto shown = workspace()->snapshot();
  // The workspace is opened at exactly the origin the supervisor stored, and navigated there once.
  const std::string origin = desktop().trusted_runtime_origin.lock()->value();
  EXPECT_EQ(shown.url, origin);
  EXPECT_EQ(shown.navigations, std::vector<std::string>{origin});
  EXPECT_EQ(shown.options.background->red, 235);
  // The guard lets the workspace move within that origin and refuses an address outside it.
  EXPECT_TRUE(shown.options.navigation_guard(origin + "other"));
  EXPECT_FALSE(shown.options.navigation_guard("http://127.0.0.1:1/"));
  // The launcher window is hidden while the workspace shows.
  EXPECT_FALSE(windows_.fake_window("agent-control")->snapshot().visible);
  EXPECT_EQ(*desktop().active_agent.lock(), "fabrin");
  EXPECT_TRUE(desktop().supervisor_running.load());
  EXPECT_TRUE(runtime_registered());
}

TEST_F(RuntimeSupervisorTest, TwoStartsRunOneSupervisor) {
  // The second start succeeds without a second spawn: the count below stays at one, and the phases
  // begin with a single supervisor start.
  ASSERT_TRUE(start_runtime_supervisor(app()));
  ASSERT_TRUE(start_runtime_supervisor(app()));
  ASSERT_TRUE(wait_for_events(3));
  EXPECT_EQ(shell_.spawns.load(), 1);
  EXPECT_EQ(startup_phases().front(), kSupervisorStart);
  EXPECT_EQ(startup_phases().at(1), spawn_phase(1));
}

TEST_F(RuntimeSupervisorTest, WithoutAResourceDirectoryNoSupervisorStarts) {
  // Clearing the resource path is checked after the supervisor-start phase is recorded, so that
  // phase is the only one.
  desktop().resource_path.lock()->reset();
  EXPECT_EQ(start_runtime_supervisor(app()).error(), "Quenlark's resource directory is unavailable.");
  EXPECT_FALSE(desktop().supervisor_running.load());
  EXPECT_EQ(startup_phases(), std::vector<json>{kSupervisorStart});
}

class SilentRuntimeTest : public RuntimeSupervisorTest {
 protected:
  // The relaunch unit is raised to 200 ms so the time bound in the test below can be told apart
  // from scheduling noise.
  static Timings timings() {
    Timings timings = supervisor_timings();
    // Long beside the stand-in's output every 60 ms, which a busy machine may hold back a while.
    timings.runtime_event_wait = 1s;
    timings.relaunch_pause_unit = 200ms;
    return timings;
  }
  SilentRuntimeTest() : RuntimeSupervisorTest(timings()) {}
};

TEST_F(SilentRuntimeTest, ASilentRuntimeIsStoppedThreeTimesThenTheTaskGivesUp) {
  // Each launch of this script never sends ready, so every attempt ends at the event deadline.
  script({{{"send_ready", false}}});
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(start_runtime_supervisor(app()));
  // Six events: the first start, two restart pairs (one with the sentence, one without), and
  // fatal.
  ASSERT_TRUE(wait_for_events(6));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(runtime_events(), (std::vector<json>{starting(1, "starting_runtime"), restarting(2, kDeadline), restarting(2),
                                                 restarting(3, kDeadline), restarting(3), fatal(kDeadline)}));
  // Three silences, back-offs of one and two units, and the pause before `fatal`.
  EXPECT_GE(took, 3 * app().timings().runtime_event_wait + 3 * 200ms + 100ms);
  EXPECT_FALSE(desktop().supervisor_running.load());
  EXPECT_FALSE(runtime_registered());
  // The exhausted phase carries attempt 3, the last one spawned, and no phase follows it.
  EXPECT_EQ(startup_phases(), (std::vector<json>{kSupervisorStart, spawn_phase(1), spawn_phase(2), spawn_phase(3),
                                                 exhausted_phase(3)}));
  // Once the supervisor gives up, the launcher is visible again.
  EXPECT_TRUE(windows_.fake_window("agent-control")->snapshot().visible);
}

TEST_F(SilentRuntimeTest, StandardErrorMoreOftenThanTheDeadlineNeverCutsTheRuntimeOff) {
  // Standard error every 60 ms counts as output well inside the 1 s wait, so the deadline is never
  // reached.
  script({{{"send_ready", false}, {"stderr_interval_ms", 60}}});
  ASSERT_TRUE(start_runtime_supervisor(app()));
  // Three whole deadlines pass without a restart, a second spawn or the runtime leaving the
  // registry.
  std::this_thread::sleep_for(3 * app().timings().runtime_event_wait);
  EXPECT_EQ(runtime_events(), std::vector<json>{starting(1, "starting_runtime")});
  EXPECT_TRUE(runtime_registered());
  EXPECT_EQ(shell_.spawns.load(), 1);
}

TEST_F(RuntimeSupervisorTest, ACrashBringsTheLauncherBackAndTheNextLaunchTheWorkspace) {
  // The first launch crashes 400 ms after a normal start. The empty object makes the second launch
  // an ordinary one.
  script({{{"crash_after_ms", 400}}, json::object()});
  start_and_wait_for_workspace(7);
  // Seven events: the full first start, a restart pair naming the unexpected stop, then the second
  // launch's workspace. The second launch skips starting_runtime.
  EXPECT_EQ(runtime_events(), (std::vector<json>{starting(1, "starting_runtime"), starting(1, "opening_agent"),
                                                 workspace_ready(), restarting(2, kUnexpected), restarting(2),
                                                 starting(2, "opening_agent"), workspace_ready()}));
  const auto launcher = windows_.fake_window("agent-control")->snapshot();
  // The launcher is loaded only once: coming back after the crash shows it again without a new
  // navigation.
  EXPECT_EQ(launcher.navigations, std::vector<std::string>{kLauncherUrl});
  EXPECT_FALSE(launcher.visible);
  EXPECT_EQ(shell_.spawns.load(), 2);
}

// Gone, or ended and waiting for its reaper, within `limit`.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string stat = process_stat_text(pid);
    const auto after_name = stat.rfind(')');
    if (after_name == std::string::npos || stat.compare(after_name + 2, 1, "Z") == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A runtime that ends before the host comes to contain it has ended like any other, and is
// relaunched; it is no failure of its containment.
TEST_F(RuntimeSupervisorTest, ARuntimeThatEndedBeforeItsContainmentIsRelaunchedAsAfterAnyEnd) {
  // The first launch exits at once with code 3 and never sends ready. The empty object makes the
  // second launch normal.
  script({{{"send_ready", false}, {"exit_after_ms", 0}, {"exit_code", 3}}, json::object()});
  std::atomic<int> contained{0};
  // Only the first child is held back, until it has ended or become a zombie. Its containment then
  // meets a process that has already finished.
  shell_.before_contain = [&](platform::ChildProcess& child) {
    if (contained++ == 0) {
      EXPECT_TRUE(ends_within(static_cast<pid_t>(child.pid()), hang_limit));
    }
  };
  start_and_wait_for_workspace(5);
  // The early end is reported as an unexpected stop, like any other end, and no containment
  // failure shows in the events.
  EXPECT_EQ(runtime_events(), (std::vector<json>{starting(1, "starting_runtime"), restarting(2, kUnexpected),
                                                 restarting(2), starting(2, "opening_agent"), workspace_ready()}));
  EXPECT_EQ(shell_.spawns.load(), 2);
}

TEST_F(RuntimeSupervisorTest, FailedSpawnsBackOffAndTheThirdAttemptStarts) {
  // The shell refuses the first two spawns. Their restarting events carry no sentence, and the
  // third attempt reaches the workspace.
  shell_.failing_spawns = 2;
  start_and_wait_for_workspace(5);
  EXPECT_EQ(runtime_events(), (std::vector<json>{starting(1, "starting_runtime"), restarting(2), restarting(3),
                                                 starting(3, "opening_agent"), workspace_ready()}));
}

class PolicyFailureTest : public RuntimeSupervisorTest {
 protected:
  // Built with the fixture's second argument false, under which the test below expects the native
  // runtime policy check to fail.
  PolicyFailureTest() : RuntimeSupervisorTest(supervisor_timings(), false) {}
};

TEST_F(PolicyFailureTest, NothingIsSpawnedAndTheTaskEndsAtOnce) {
  ASSERT_TRUE(start_runtime_supervisor(app()));
  ASSERT_TRUE(wait_for_events(2));
  const auto events = runtime_events();
  EXPECT_EQ(events.front(), starting(1, "starting_runtime"));
  EXPECT_EQ(events.at(1)["event"], "fatal");
  // The sentence names the agent and continues with the policy's own reason, so only its start is
  // compared.
  EXPECT_TRUE(events.at(1)["message"].get<std::string>().starts_with(
      "fabrin's private workspace failed native runtime policy: "));
  EXPECT_EQ(shell_.spawns.load(), 0);
  EXPECT_TRUE(wait_for_supervisor_end());
  // A spawn phase is recorded for attempt 1 even though nothing was spawned. The policy failure
  // then exhausts the supervisor at that same attempt, with no retry.
  EXPECT_EQ(startup_phases(), (std::vector<json>{kSupervisorStart, spawn_phase(1), exhausted_phase(1)}));
}

// Launches whose first runtime misbehaves: it is stopped, the launcher comes back with the
// sentence and the second launch shows the workspace.
struct Misbehaviour {
  // Also used as the test-name suffix by the generator in the instantiation.
  const char* name;
  json first_launch;
  std::string sentence;
  bool accepted_first = false;  // the runtime misbehaves after its workspace opened
};

class MisbehavingRuntimeTest : public RuntimeSupervisorTest, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(MisbehavingRuntimeTest, IsStoppedAndRelaunched) {
  script({GetParam().first_launch, json::object()});
  std::vector<json> expected{starting(1, "starting_runtime")};
  // A runtime that was already accepted first produces the full opening of its workspace before it
  // is stopped.
  if (GetParam().accepted_first) expected.insert(expected.end(), {starting(1, "opening_agent"), workspace_ready()});
  expected.insert(expected.end(), {restarting(2, GetParam().sentence), restarting(2), starting(2, "opening_agent"),
                                   workspace_ready()});
  // Waiting for exactly the expected count makes a missing or extra event show up in the
  // comparison below.
  start_and_wait_for_workspace(expected.size());
  EXPECT_EQ(runtime_events(), expected);
  EXPECT_EQ(shell_.spawns.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MisbehavingRuntimeTest,
    ::testing::Values(
        Misbehaviour{"broken_attestation", {{"attestation", "wrong_binding"}}, kInvalidEvidence},
        Misbehaviour{"second_ready",
                     {{"after_ready", {json{{"contract", "quenlark.desktop-runtime.v1"}, {"event", "ready"}}.dump() + "\n"}}},
                     kInvalidEvidence, true},
        Misbehaviour{"past_the_boundary", {{"oversized_line_bytes", kRuntimeOutputBoundary + 1}}, kBoundary}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuntimeSupervisorTest, LinesAreReadWhereverTheChunksEnd) {
  const struct {
    const char* name;
    json launch;
    std::vector<json> forwarded;
  } cases[] = {
      {"ready split over two chunks", {{"split_ready", true}}, {}},
      {"two lines in one chunk",
       {{"before_ready", {runtime_line("recovering") + runtime_line("stopping")}}},
       {{{"contract", "quenlark.desktop-runtime.v1"}, {"event", "recovering"}},
        {{"contract", "quenlark.desktop-runtime.v1"}, {"event", "stopping"}}}},
      {"a line of exactly the boundary", {{"oversized_line_bytes", kRuntimeOutputBoundary}}, {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A fresh host per case, so every case starts at attempt 1 with empty records.
    SupervisedHost fresh;
    fresh.script({test.launch});
    ASSERT_TRUE(start_runtime_supervisor(fresh.app()));
    // Forwarded runtime lines come on top of the three events of a normal start.
    const std::size_t count = 3 + test.forwarded.size();
    ASSERT_TRUE(fresh.wait_for_events(count));
    std::vector<json> expected{starting(1, "starting_runtime")};
    // Lines written before ready are forwarded between starting_runtime and opening_agent.
    expected.insert(expected.end(), test.forwarded.begin(), test.forwarded.end());
    expected.insert(expected.end(), {starting(1, "opening_agent"), workspace_ready()});
    EXPECT_EQ(fresh.runtime_events(), expected);
  }
}

// An attested runtime without a usable address keeps running without a workspace and the pages
// hear nothing of it; an unusable address is only the error they see once that runtime ends.
TEST_F(RuntimeSupervisorTest, AReadyLineWithoutAUsableAddressKeepsTheRuntimeAndSendsNothing) {
  // A ready line whose address the supervisor cannot use, and the sentence expected when that
  // runtime ends.
  struct Case {
    json url;
    std::string error_at_its_end;
  };
  const Case cases[] = {
      {nullptr, kUnexpected},
      {42, kUnexpected},
      {"http://localhost:4000/", kUnsafe},
      {"http://", kUnsafe},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.url.dump());
    SupervisedHost fresh;
    fresh.script({{{"url", test.url}}, json::object()});
    ASSERT_TRUE(start_runtime_supervisor(fresh.app()));
    // The address is read right after the journal's delivery, which the stand-in records.
    ASSERT_TRUE(fresh.wait_until([&] { return !fresh.stdin_lines().empty(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fresh.runtime_events(), std::vector<json>{starting(1, "starting_runtime")});
    EXPECT_FALSE(fresh.workspace());
    // No origin or agent is stored for a runtime whose address was refused, while the supervisor
    // keeps it registered and running.
    EXPECT_FALSE(fresh.desktop().trusted_runtime_origin.lock()->has_value());
    EXPECT_FALSE(fresh.desktop().active_agent.lock()->has_value());
    EXPECT_TRUE(fresh.desktop().supervisor_running.load());
    ASSERT_TRUE(fresh.runtime_registered());

    // Ending launch 0 brings the stored error out as the restart sentence, and the second launch
    // opens normally.
    ASSERT_TRUE(fresh.end_launch(0));
    ASSERT_TRUE(fresh.wait_for_events(5)) << json(fresh.runtime_events()).dump();
    EXPECT_EQ(fresh.runtime_events(),
              (std::vector<json>{starting(1, "starting_runtime"), restarting(2, test.error_at_its_end), restarting(2),
                                 starting(2, "opening_agent"), workspace_ready()}));
  }
}

TEST_F(RuntimeSupervisorTest, TheAnnouncedAgentIsAddedToTheWorkspaceAddress) {
  // The flag is consumed by the start: afterwards the origin ends with the agent query and the
  // flag reads false.
  desktop().announce_agent = true;
  start_and_wait_for_workspace();
  const std::string origin = desktop().trusted_runtime_origin.lock()->value();
  EXPECT_TRUE(origin.ends_with("?agent=fabrin")) << origin;
  EXPECT_EQ(workspace()->snapshot().url, origin);
  EXPECT_FALSE(desktop().announce_agent.load());
}

TEST_F(RuntimeSupervisorTest, AnAcknowledgedDeliveryLeavesTheJournalAndARefusedOneStays) {
  for (const char* answer : {"ack", "nack"}) {
    SCOPED_TRACE(answer);
    SupervisedHost fresh;
    fresh.script({{{"batches", answer}}});
    // One action is journalled before the supervisor starts, so the journal has something to
    // deliver.
    ASSERT_TRUE(record_action(fresh.desktop().action_journal, fresh.clock_, "runtime.process.entered", json::object()));
    const auto journal = fresh.desktop().action_journal.state.lock()->path.value();
    const auto recorded_size = std::filesystem::file_size(journal);
    ASSERT_TRUE(start_runtime_supervisor(fresh.app()));
    ASSERT_TRUE(fresh.wait_for_events(3));
    const bool acknowledged = std::string(answer) == "ack";
    // An acknowledgement empties the pending entries. A refusal is recognised by the recovery
    // attempt it records.
    ASSERT_TRUE(fresh.wait_until([&] {
      if (acknowledged) return fresh.desktop().action_journal.state.lock()->pending.empty();
      for (const json& action : fresh.native_actions())
        if (action["type"] == "runtime.recovery.attempted") return true;
      return false;
    }));
    const auto lines = fresh.stdin_lines();
    // The batch is the only thing written to the runtime's standard input.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::parse(lines[0])["event"], "action_recovery_batch");
    if (acknowledged) {
      // An acknowledged delivery removes the file or shrinks it below its recorded size.
      EXPECT_TRUE(!std::filesystem::exists(journal) || std::filesystem::file_size(journal) < recorded_size);
    } else {
      EXPECT_EQ(fresh.native_actions().back(),
                (json{{"status", "failed"}, {"stage", "sqlite_transfer"}, {"type", "runtime.recovery.attempted"}}));
      // After a refusal the file only grows, since the failed attempt is journalled on top of the
      // undelivered action.
      EXPECT_GT(std::filesystem::file_size(journal), recorded_size);
    }
  }
}

// A delivery that runtimes only partly acknowledge is offered to each later runtime as it was
// cut, ids included, also past the launches of one supervisor; a runtime that acknowledges all
// of it ends it.
TEST_F(RuntimeSupervisorTest, EveryLaterRuntimeGetsTheSameBatchesUntilAllAreAcknowledged) {
  const json acknowledges_the_first{{"batches", "ack_first"}};
  // Four launches acknowledge only the first batch. The fifth acknowledges all of them.
  script({acknowledges_the_first, acknowledges_the_first, acknowledges_the_first, acknowledges_the_first,
          {{"batches", "ack"}}});
  // 150 actions, which the offered_to helper expects to arrive as at least two batches.
  for (int action = 0; action < 150; ++action)
    ASSERT_TRUE(record_action(desktop().action_journal, clock_, "runtime.process.entered", json::object()));
  // What launch `launch` was offered, once both of its batches have arrived.
  auto offered_to = [&](int launch) {
    std::vector<std::string> ids;
    wait_until([&] {
      ids.clear();
      for (const json& entry : records()) {
        if (entry.value("launch", -1) != launch || !entry.contains("stdin")) continue;
        // Parsing without exceptions turns lines that are not JSON, such as "shutdown", into a
        // discarded value, which the object check skips.
        const json line = json::parse(entry["stdin"].get<std::string>(), nullptr, false);
        if (line.is_object() && line.contains("batch")) ids.push_back(line["batch"]["batch_id"]);
      }
      return ids.size() >= 2;
    });
    return ids;
  };
  ASSERT_TRUE(start_runtime_supervisor(app()));
  const auto first = offered_to(0);
  ASSERT_EQ(first.size(), 2u) << json(records()).dump();
  // After launch 0 exactly one batch id is acknowledged, and the other stays in flight.
  ASSERT_TRUE(wait_until([&] { return desktop().action_journal.state.lock()->acknowledged_batch_ids.size() == 1; }));
  for (int launch = 1; launch <= 3; ++launch) {
    SCOPED_TRACE(launch);
    ASSERT_TRUE(end_launch(launch - 1));
    // Launches 0 to 2 use up the first supervisor's three attempts, so launch 3 needs a new
    // supervisor.
    if (launch == 3) {
      // The supervisor gives up after its third launch; a new one makes the fourth.
      ASSERT_TRUE(wait_for_supervisor_end());
      ASSERT_TRUE(start_runtime_supervisor(app()));
    }
    // Each later launch is offered the same batch ids in the same order as launch 0.
    EXPECT_EQ(offered_to(launch), first);
  }

  ASSERT_TRUE(end_launch(3));
  EXPECT_EQ(offered_to(4), first);
  // The fifth launch acknowledges everything, so no batch remains in flight and no journalled
  // action is left.
  ASSERT_TRUE(wait_until([&] { return !desktop().action_journal.state.lock()->in_flight_batches; }));
  for (const json& action : native_actions()) EXPECT_NE(action["type"], "runtime.process.entered");
}

TEST_F(RuntimeSupervisorTest, RestartRuntimeRelaunchesAtOnceWithFreshAttempts) {
  for (const bool open_directory : {true, false}) {
    SCOPED_TRACE(open_directory);
    SupervisedHost fresh;
    ASSERT_TRUE(start_runtime_supervisor(fresh.app()));
    ASSERT_TRUE(fresh.wait_for_events(3));
    *fresh.desktop().requested_agent.lock() = "fabrin";
    auto answered = fresh.call("restart_runtime", {{"openDirectory", open_directory}});
    ASSERT_TRUE(answered) << answered.error();
    // The command answers null at once, without waiting for the relaunch.
    EXPECT_TRUE(answered->is_null());
    // Eight events: the first start, the restart's starting event, the old runtime's stopping
    // line, then a full second start.
    ASSERT_TRUE(fresh.wait_for_events(8));
    const json stopping{{"contract", "quenlark.desktop-runtime.v1"}, {"event", "stopping"}};
    EXPECT_EQ(fresh.runtime_events(),
              (std::vector<json>{starting(1, "starting_runtime"), starting(1, "opening_agent"), workspace_ready(),
                                 starting(1, open_directory ? "opening_agents" : "starting_runtime"), stopping,
                                 starting(1, "starting_runtime"), starting(1, "opening_agent"), workspace_ready()}));
    const auto lines = fresh.stdin_lines();
    // The old runtime is asked to stop through its standard input.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "shutdown"), lines.end());
    const std::string origin = fresh.desktop().trusted_runtime_origin.lock()->value();
    EXPECT_EQ(origin.ends_with("?agent=fabrin"), !open_directory) << origin;
    EXPECT_EQ(fresh.shell_.spawns.load(), 2);
  }
}

TEST_F(RuntimeSupervisorTest, RestartRuntimeAfterTheSupervisorGaveUpStartsANewOne) {
  // Every launch exits 20 ms in without ready, so the first supervisor uses up its attempts.
  script({{{"send_ready", false}, {"exit_after_ms", 20}}});
  ASSERT_TRUE(start_runtime_supervisor(app()));
  ASSERT_TRUE(wait_for_events(6)) << json(runtime_events()).dump();
  ASSERT_TRUE(wait_for_supervisor_end());
  // The launches of the new supervisor run the ordinary script.
  script({json::object()});
  ASSERT_TRUE(call("restart_runtime", json::object()));
  ASSERT_TRUE(wait_for_events(10));
  const auto events = runtime_events();
  // Only the events after the first supervisor's six are compared: the restart's starting event,
  // then a normal start at attempt 1.
  EXPECT_EQ(std::vector<json>(events.begin() + 6, events.end()),
            (std::vector<json>{starting(1, "starting_runtime"), starting(1, "starting_runtime"), starting(1, "opening_agent"),
                               workspace_ready()}));
}

TEST_F(RuntimeSupervisorTest, RestartRuntimeIsOnlyForTheBundledLauncher) {
  (void)windows_.create_window({.label = "runtime-workspace", .url = "http://127.0.0.1:4000/"});
  *desktop().trusted_runtime_origin.lock() = "http://127.0.0.1:4000/";
  EXPECT_EQ(call("restart_runtime", json::object(), "runtime-workspace").error(),
            "This command is unavailable from this security principal.");
  // A non-boolean openDirectory is refused by the argument check before anything runs.
  EXPECT_EQ(call("restart_runtime", {{"openDirectory", "yes"}}).error().find("invalid args `openDirectory`"), 0u);
  // Neither refusal starts a supervisor, sends an event or clears the stored origin.
  EXPECT_TRUE(runtime_events().empty());
  EXPECT_FALSE(desktop().supervisor_running.load());
  EXPECT_TRUE(desktop().trusted_runtime_origin.lock()->has_value());
}

TEST_F(RuntimeSupervisorTest, AnExitDuringALaunchEndsTheTaskQuietly) {
  script({{{"send_ready", false}}});
  ASSERT_TRUE(start_runtime_supervisor(app()));
  // The runtime is registered but never ready when the shutdown arrives.
  ASSERT_TRUE(wait_until([&] { return runtime_registered(); }));
  send_runtime_shutdown(app());
  ASSERT_TRUE(wait_for_supervisor_end());
  // 200 ms more gives any late restart or phase time to appear, which the checks below would
  // catch.
  std::this_thread::sleep_for(200ms);
  const json stopping{{"contract", "quenlark.desktop-runtime.v1"}, {"event", "stopping"}};
  EXPECT_EQ(runtime_events(), (std::vector<json>{starting(1, "starting_runtime"), stopping}));
  // A shutdown ends the supervisor without an exhaustion phase and without a second spawn.
  EXPECT_EQ(startup_phases(), (std::vector<json>{kSupervisorStart, spawn_phase(1)}));
  EXPECT_EQ(shell_.spawns.load(), 1);
}

TEST_F(RuntimeSupervisorTest, ARestartAskedBetweenAttemptsIsMetByTheNextLaunch) {
  // The first spawn fails, and the runtime that starts afterwards crashes 400 ms in.
  shell_.failing_spawns = 1;
  script({{{"crash_after_ms", 400}}, json::object()});
  ASSERT_TRUE(start_runtime_supervisor(app()));
  ASSERT_TRUE(wait_until([&] { return shell_.spawns.load() == 1; }));
  // In the back-off after the failed spawn: no runtime to stop, so the request waits.
  ASSERT_TRUE(call("restart_runtime", json::object()));
  ASSERT_TRUE(wait_for_events(9));
  // Three starting events at attempt 1: the first start, the restart's own event, and the relaunch
  // that began a fresh count. The crash then restarts it as attempt 2.
  EXPECT_EQ(runtime_events(),
            (std::vector<json>{starting(1, "starting_runtime"), starting(1, "starting_runtime"),
                               starting(1, "starting_runtime"), starting(1, "opening_agent"), workspace_ready(),
                               restarting(2, kUnexpected), restarting(2), starting(2, "opening_agent"), workspace_ready()}));
  // The request is cleared once a launch has met it.
  EXPECT_FALSE(desktop().restart_requested.load());
}

// The flag of a supervisor that a panic ended is cleared, so the next start really runs one: it
// meets the same poisoned lock and panics a second time.
TEST_F(RuntimeSupervisorTest, ASupervisorEndedByAPanicCanBeStartedAgain) {
  // The panic hook below captures nothing, so its counter has static storage and is reset for each
  // run.
  static std::atomic<int> panics{0};
  panics = 0;
  set_panic_hook([](const PanicInfo&) noexcept { ++panics; });
  // Every lock of the requested agent now panics, which ends the supervisor before any spawn.
  poison(desktop().requested_agent);
  ASSERT_TRUE(start_runtime_supervisor(app()));
  ASSERT_TRUE(wait_for_supervisor_end());
  ASSERT_TRUE(wait_until([] { return panics.load() == 1; }));

  // The second start runs a supervisor again, so it panics again and spawns nothing either.
  ASSERT_TRUE(start_runtime_supervisor(app()));
  EXPECT_TRUE(wait_until([] { return panics.load() == 2; }));
  EXPECT_TRUE(wait_for_supervisor_end());
  EXPECT_EQ(shell_.spawns.load(), 0);
}

}  // namespace
}  // namespace quenlark
