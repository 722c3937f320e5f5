#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "actions/action_journal.h"
#include "app/command_dispatcher.h"
#include "fake/fake_window_system.h"
#include "fake/hang_limit.h"
#include "fake/manual_clock.h"
#include "fake/temporary_tree.h"
#include "platform/posix/posix_process_shell.h"
#include "runtime/runtime_page_events.h"
#include "runtime/stand_in_fixture.h"
#include "runtime/stand_in_record.h"
#include "runtime/supervisor_start.h"
#include "shared/app.h"

namespace quenlark::test {

using namespace std::chrono_literals;

inline constexpr const char* kLauncherUrl = "quenlark-app://localhost/index.html?desktop=starting";

inline Timings supervisor_timings() {
  Timings timings = short_timings();
  // Far beyond a stand-in's start on a busy machine; the tests of a silent runtime shorten it.
  timings.runtime_event_wait = 10s;
  timings.relaunch_pause_unit = 100ms;
  timings.exhaustion_report_pause = 100ms;
  return timings;
}

// The real process shell, pointing each stand-in at the test's script; spawns can be made to fail.
class ScriptedShell final : public platform::ProcessShell {
 public:
  ScriptedShell(std::chrono::milliseconds write_timeout, std::filesystem::path script)
      : shell_(write_timeout, test_containment_place()), script_(std::move(script)) {}
  Result<platform::SpawnedProcess> spawn(const platform::SpawnRequest& request) override {
    ++spawns;
    if (failing_spawns > 0) {
      --failing_spawns;
      return fail("the test refused the spawn");
    }
    auto scripted = request;
    scripted.environment.emplace_back("QUENLARK_STAND_IN_SCRIPT", script_.string());
    if (around_spawn) around_spawn(true);
    auto spawned = shell_.spawn(scripted);
    if (around_spawn) around_spawn(false);
    return spawned;
  }
  Result<std::unique_ptr<platform::ProcessJob>> contain(platform::ChildProcess& child) override {
    if (before_contain) before_contain(child);
    return shell_.contain(child);
  }
  std::atomic<int> spawns{0};
  std::atomic<int> failing_spawns{0};
  // Called right before each spawn (true) and right after it (false).
  std::function<void(bool before)> around_spawn;
  // Called with each child right before it is contained.
  std::function<void(platform::ChildProcess&)> before_contain;

 private:
  platform::PosixProcessShell shell_;
  std::filesystem::path script_;
};

// The host on the fake desktop with the real stand-in runtime, its launcher open, its journal
// under a private directory and every wait short.
class SupervisorTest : public ::testing::Test {
 public:
  // `host_executable`, when given, is where the host runs from instead of beside the runtime.
  explicit SupervisorTest(Timings timings = supervisor_timings(), bool beside_runtime = true,
                          std::filesystem::path host_executable = {})
      : shell_(timings.stdin_write_timeout, tree_ / "script.json"),
        app_(std::make_unique<App>(AppServices{
            windows_, shell_, clock_,
            platform::Folders{.executable = !host_executable.empty() ? host_executable
                                            : beside_runtime         ? kHostExecutable
                                                                     : tree_ / "elsewhere" / "quenlark-desktop"},
            timings})) {
    windows_.set_command_handler([this](platform::CommandCall call, platform::CommandReply reply) {
      dispatch_command(app(), std::move(call), reply);
    });
    (void)windows_.create_window({.label = "agent-control", .url = kLauncherUrl});
    std::filesystem::create_directories(tree_ / "resources");
    *desktop().resource_path.lock() = tree_ / "resources";
    *desktop().launcher_url.lock() = kLauncherUrl;
    *desktop().requested_agent.lock() = "fabrin";
    EXPECT_TRUE(open_action_journal(desktop().action_journal, journal_path(), clock_));
    script({json::object()});
  }
  ~SupervisorTest() override { app_.reset(); }
  void SetUp() override { skip_a_cgroup_run_without_cgroups(); }

  App& app() { return *app_; }
  DesktopRuntime& desktop() { return app_->desktop(); }
  std::filesystem::path journal_path() const { return tree_ / "actions" / "native-recovery.bin"; }

  // What each launch of the stand-in does in turn; the last one repeats. Deliveries of the
  // journal go unanswered unless a launch says otherwise, so that the actions stay readable.
  void script(std::vector<json> launches) {
    for (json& launch : launches)
      if (!launch.contains("batches")) launch["batches"] = "ignore";
    std::ofstream(tree_ / "script.json") << json{{"record", (tree_ / "record.jsonl").string()}, {"launches", launches}}.dump();
  }

  std::vector<json> records() const { return read_stand_in_record(tree_ / "record.jsonl"); }
  std::vector<std::string> stdin_lines() const { return stand_in_stdin_lines(tree_ / "record.jsonl"); }

  // Every `quenlark-runtime` payload the launcher received, in order.
  std::vector<json> runtime_events() const {
    std::vector<json> payloads;
    for (const auto& emitted : windows_.fake_window("agent-control")->snapshot().events)
      if (emitted.event == runtime_page_event) payloads.push_back(emitted.payload);
    return payloads;
  }

  // The bodies of the journal's pending actions, each with its type as `type`.
  std::vector<json> native_actions() {
    std::vector<json> actions;
    for (const json& envelope : desktop().action_journal.state.lock()->pending) {
      json body = envelope.value("body", json::object());
      body["type"] = envelope.value("type", "");
      actions.push_back(std::move(body));
    }
    return actions;
  }

  std::vector<json> startup_phases() {
    std::vector<json> phases;
    for (json action : native_actions())
      if (action["type"] == "runtime.startup.phase") {
        action.erase("type");
        phases.push_back(std::move(action));
      }
    return phases;
  }

  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds patience = hang_limit) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  bool wait_for_events(std::size_t count) {
    return wait_until([&] { return runtime_events().size() >= count; });
  }
  bool wait_for_supervisor_end() {
    return wait_until([&] { return !desktop().supervisor_running.load(); });
  }
  bool runtime_registered() { return desktop().runtime_slot.lock()->has_value(); }
  // Kills the stand-in of launch `launch` (counted from 0) as a crash would.
  bool end_launch(int launch) const {
    for (const json& entry : records())
      if (entry.value("launch", -1) == launch && entry.contains("pid")) return ::kill(entry["pid"].get<pid_t>(), SIGKILL) == 0;
    return false;
  }

  std::shared_ptr<fake::FakeWindow> workspace() const { return windows_.fake_window("runtime-workspace"); }

  Result<ordered_json> call(std::string command, json arguments, std::string label = "agent-control") {
    return windows_.call_command({.command = std::move(command), .arguments = std::move(arguments),
                                  .window_label = label, .webview_label = label});
  }

  fake::TemporaryTree tree_;
  fake::FakeWindowSystem windows_;
  fake::ManualClock clock_;
  ScriptedShell shell_;
  std::unique_ptr<App> app_;
};

// A second host inside one test, for tables of cases.
struct SupervisedHost : SupervisorTest {
  using SupervisorTest::SupervisorTest;
  void TestBody() override {}
};

// Payloads as the pages receive them.
inline json starting(int attempt, const char* stage) { return {{"event", "starting"}, {"attempt", attempt}, {"stage", stage}}; }
inline json restarting(int attempt) { return {{"event", "restarting"}, {"attempt", attempt}, {"stage", "starting_runtime"}}; }
inline json restarting(int attempt, const std::string& message) {
  return {{"event", "restarting"}, {"attempt", attempt}, {"message", message}};
}
inline json fatal(const std::string& message) { return {{"event", "fatal"}, {"message", message}, {"can_retry", true}}; }
inline json workspace_ready() { return {{"event", "recovered"}, {"stage", "workspace_ready"}}; }

}  // namespace quenlark::test
