#include "host/agent_selection.h"

#include <gtest/gtest.h>

#include <mutex>

#include "app/command_dispatcher.h"
#include "core/panic.h"
#include "core/white_space.h"
#include "fake/fake_host.h"
#include "runtime/runtime_page_events.h"

namespace quenlark {
namespace {

using namespace std::chrono_literals;

constexpr const char* launcher_page = "quenlark-app://localhost/index.html?desktop=starting&shell=0.2.0-preview.31&ipc=3";
constexpr const char* switch_page = "quenlark-app://localhost/index.html?desktop=switching&agent=fabrin";
constexpr const char* workspace_page = "http://127.0.0.1:4100/";
constexpr const char* not_in_catalog = "That agent is not in Quenlark's catalog.";

// A registered runtime that takes the shutdown line, or refuses every way of being stopped.
class FakeRuntimeChild final : public platform::ChildProcess {
 public:
  explicit FakeRuntimeChild(bool stoppable) : stoppable_(stoppable) {}
  std::uint32_t pid() const override { return 4242; }
  Status write_stdin(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    if (!stoppable_) return fail("the pipe is closed");
    written_ += bytes;
    return ok();
  }
  Status kill() override {
    std::lock_guard lock(mutex_);
    ++kills_;
    if (!stoppable_) return fail("no such process");
    return ok();
  }
  std::string written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  bool stoppable_;
  mutable std::mutex mutex_;
  std::string written_;
  int kills_ = 0;
};

template <class Guarded>
void poison(Guarded& guarded) {
  try {
    auto guard = guarded.lock();
    throw Panic{"holder failed"};
  } catch (const Panic&) {
  }
}

// The host as it stands once the setup hook ran: the launcher page stored and shown, the bundled
// agent requested, a supervisor running and the workspace of a ready runtime open.
class AgentSelectionTest : public ::testing::Test {
 protected:
  AgentSelectionTest() {
    launcher = host.open_window("agent-control", launcher_page);
    workspace = host.open_window("runtime-workspace", workspace_page);
    launcher->edit([](auto& state) { state.visible = false; });
    workspace->edit([](auto& state) {
      state.visible = true;
      state.position = {300, 200};
      state.size = {1000, 700};
    });
    DesktopRuntime& desktop = host.app.desktop();
    *desktop.launcher_url.lock() = launcher_page;
    *desktop.requested_agent.lock() = "fabrin";
    *desktop.trusted_runtime_origin.lock() = "http://127.0.0.1:4100";
    desktop.supervisor_running = true;
    desktop.workspace_presented = true;
  }

  FakeRuntimeChild& hold_runtime(bool stoppable = true) {
    auto child = std::make_shared<FakeRuntimeChild>(stoppable);
    *host.app.desktop().runtime_slot.lock() = RuntimeChild{child, 1, nullptr};
    return *child;
  }

  DesktopRuntime& desktop() { return host.app.desktop(); }
  std::string requested() { return *desktop().requested_agent.lock(); }
  bool flags_set() { return desktop().restart_requested && desktop().announce_agent; }
  bool flags_clear() { return !desktop().restart_requested && !desktop().announce_agent; }

  // Nothing of a switch happened: the state, the windows and the runtime as they were.
  void expect_untouched(const FakeRuntimeChild* runtime = nullptr) {
    EXPECT_TRUE(flags_clear());
    EXPECT_EQ(requested(), "fabrin");
    EXPECT_TRUE(desktop().workspace_presented);
    EXPECT_TRUE(desktop().trusted_runtime_origin.lock()->has_value());
    EXPECT_TRUE(launcher->snapshot().navigations.empty());
    EXPECT_EQ(workspace->snapshot().close_requests, 0);
    if (runtime != nullptr) {
      EXPECT_EQ(runtime->written(), "");
    }
  }

  fake::FakeHost host{Timings{.stop_watchdog = 50ms}};
  std::shared_ptr<fake::FakeWindow> launcher;
  std::shared_ptr<fake::FakeWindow> workspace;
};

TEST_F(AgentSelectionTest, TheActiveAgentAnswersCurrentAndChangesNothing) {
  FakeRuntimeChild& runtime = hold_runtime();
  *desktop().active_agent.lock() = "fabrin";
  for (auto* caller : {launcher.get(), workspace.get()}) {
    auto selection = select_agent(host.app, *caller, "fabrin");
    ASSERT_TRUE(selection) << selection.error();
    EXPECT_EQ(to_json(*selection).dump(), R"({"status":"current","agent_id":"fabrin"})");
  }
  expect_untouched(&runtime);
  EXPECT_TRUE(desktop().runtime_slot.lock()->has_value());
}

TEST_F(AgentSelectionTest, SwitchingStopsTheHeldRuntimeAndPutsTheLauncherInItsSwitchingState) {
  FakeRuntimeChild& runtime = hold_runtime();
  workspace->edit([](auto& state) { state.maximized = true; });
  auto selection = select_agent(host.app, *launcher, " \u3000fabrin\t");
  ASSERT_TRUE(selection) << selection.error();
  EXPECT_EQ(to_json(*selection).dump(), R"({"status":"switching","agent_id":"fabrin"})");

  EXPECT_EQ(requested(), "fabrin");
  EXPECT_TRUE(flags_set());
  EXPECT_EQ(runtime.written(), "shutdown\n");
  EXPECT_FALSE(desktop().workspace_presented);
  EXPECT_FALSE(desktop().trusted_runtime_origin.lock()->has_value());
  EXPECT_FALSE(host.windows.find_window("runtime-workspace")) << "the workspace is closed";
  const auto shown = launcher->snapshot();
  EXPECT_EQ(shown.navigations, std::vector<std::string>{switch_page});
  EXPECT_TRUE(shown.visible);
  EXPECT_TRUE(shown.focused);
  EXPECT_TRUE(shown.maximized) << "the launcher takes the workspace's place";
}

// The launcher that comes back for the switch starts to listen before the new start's first
// event: it must not be told that the replaced workspace is ready.
TEST_F(AgentSelectionTest, TheLauncherBackForTheSwitchIsNotToldTheReplacedRuntimesState) {
  hold_runtime();
  emit_runtime_event(host.app, "recovered", json{{"stage", "workspace_ready"}});
  ASSERT_TRUE(select_agent(host.app, *launcher, "fabrin"));
  const std::size_t heard = launcher->snapshot().events.size();
  catch_up_runtime_listener(host.app, *launcher, 1);
  EXPECT_EQ(launcher->snapshot().events.size(), heard);

  emit_runtime_event(host.app, "starting", json::object());
  catch_up_runtime_listener(host.app, *launcher, 1);
  EXPECT_EQ(launcher->snapshot().events.back().payload, json({{"event", "starting"}}));
}

TEST_F(AgentSelectionTest, WithNoRuntimeHeldTheRunningSupervisorIsLeftToTakeTheRequest) {
  // Before the first ready: the supervisor is between launches and holds no runtime.
  *desktop().active_agent.lock() = std::nullopt;
  auto selection = select_agent(host.app, *launcher, "fabrin");
  ASSERT_TRUE(selection) << selection.error();
  EXPECT_EQ(selection->status, "switching");
  EXPECT_TRUE(flags_set());
  EXPECT_TRUE(desktop().supervisor_running);
  EXPECT_EQ(launcher->snapshot().navigations, std::vector<std::string>{switch_page});
}

TEST_F(AgentSelectionTest, TheSwitchPageKeepsTheLaunchersPlaceButNoneOfItsPairs) {
  const struct {
    const char* launcher;
    const char* agent;
    const char* expected;
  } cases[] = {
      {"quenlark-app://localhost/index.html?desktop=starting&shell=0.2.0-preview.31&ipc=3", "fabrin",
       "quenlark-app://localhost/index.html?desktop=switching&agent=fabrin"},
      {"quenlark-app://localhost/index.html", "fabrin", "quenlark-app://localhost/index.html?desktop=switching&agent=fabrin"},
      {"quenlark-app://localhost/index.html?agent=omnel&desktop=recovery#top", "fabrin",
       "quenlark-app://localhost/index.html?desktop=switching&agent=fabrin#top"},
      {"quenlark-app://localhost/index.html?x=1", "a b&c=d", "quenlark-app://localhost/index.html?desktop=switching&agent=a+b%26c%3Dd"},
  };
  for (const auto& row : cases) EXPECT_EQ(agent_switch_url(row.launcher, row.agent).value(), row.expected) << row.launcher;
}

TEST_F(AgentSelectionTest, AgentsOutsideTheCatalogOrOnlyInTheRegistryAreRefusedBeforeAnythingChanges) {
  FakeRuntimeChild& runtime = hold_runtime();
  for (const char* id : {"Fabrin", "", "   ", "fabrin\u200b", "vigilo2"})
    EXPECT_EQ(select_agent(host.app, *launcher, id).error(), not_in_catalog) << id;
  for (const char* id : {"omnel", "sortel", "wardex", "canvio", " vigilo "}) {
    const std::string trimmed(trim_white_space(id));
    EXPECT_EQ(select_agent(host.app, *workspace, id).error(),
              trimmed + " is available only through the Quenlark Agent Registry.");
  }
  expect_untouched(&runtime);
}

TEST_F(AgentSelectionTest, RefusedCallersLearnWhyAndChangeNothing) {
  auto confirmation = host.open_window("confirmation", "quenlark-app://localhost/index.html");
  EXPECT_EQ(select_agent(host.app, *confirmation, "fabrin").error(),
            "This command is unavailable from this security principal.");
  auto foreign = host.open_window("agent-control-2", launcher_page);
  EXPECT_EQ(select_agent(host.app, *foreign, "fabrin").error(),
            "This command is unavailable from this security principal.");
  desktop().trusted_runtime_origin.lock()->reset();
  EXPECT_EQ(select_agent(host.app, *workspace, "omnel").error(), "The trusted runtime origin is unavailable.");
  EXPECT_TRUE(flags_clear());
  EXPECT_TRUE(launcher->snapshot().navigations.empty());
}

TEST_F(AgentSelectionTest, AFailedStopLeavesTheRequestAndTheFlagsButDoesNotNavigate) {
  *desktop().requested_agent.lock() = "";
  hold_runtime(/*stoppable=*/false);
  EXPECT_EQ(select_agent(host.app, *launcher, "fabrin").error(), "The system could not stop the runtime process group.");
  EXPECT_EQ(requested(), "fabrin");
  EXPECT_TRUE(flags_set());
  EXPECT_TRUE(launcher->snapshot().navigations.empty());
  EXPECT_TRUE(desktop().workspace_presented);
  EXPECT_EQ(workspace->snapshot().close_requests, 0);
}

TEST_F(AgentSelectionTest, AFailedSupervisorStartIsTheAnswer) {
  *desktop().requested_agent.lock() = "";
  desktop().supervisor_running = false;  // and no resource directory is stored
  EXPECT_EQ(select_agent(host.app, *launcher, "fabrin").error(), "Quenlark's resource directory is unavailable.");
  EXPECT_EQ(requested(), "fabrin");
  EXPECT_TRUE(flags_set());
  EXPECT_FALSE(desktop().supervisor_running);
  EXPECT_TRUE(launcher->snapshot().navigations.empty());
}

TEST_F(AgentSelectionTest, PoisonedStateIsUnavailableAndKeepsWhatWasDoneBefore) {
  {
    fake::FakeHost other;
    auto caller = other.open_window("agent-control", launcher_page);
    poison(other.app.desktop().active_agent);
    EXPECT_EQ(select_agent(other.app, *caller, "fabrin").error(), "Agent state is unavailable.");
    EXPECT_FALSE(other.app.desktop().restart_requested);
  }
  {
    fake::FakeHost other;
    auto caller = other.open_window("agent-control", launcher_page);
    poison(other.app.desktop().requested_agent);
    EXPECT_EQ(select_agent(other.app, *caller, "fabrin").error(), "Agent state is unavailable.");
    EXPECT_FALSE(other.app.desktop().restart_requested);
    EXPECT_FALSE(other.app.desktop().announce_agent);
  }
  *desktop().requested_agent.lock() = "";
  poison(desktop().runtime_slot);
  EXPECT_EQ(select_agent(host.app, *launcher, "fabrin").error(), "Runtime state is unavailable.");
  EXPECT_EQ(requested(), "fabrin");
  EXPECT_TRUE(flags_set());
  EXPECT_TRUE(launcher->snapshot().navigations.empty());
}

TEST_F(AgentSelectionTest, TheSwitchNavigationSkipsWhatIsMissing) {
  desktop().launcher_url.lock()->reset();
  navigate_agent_switch(host.app, "fabrin");
  EXPECT_FALSE(host.windows.find_window("runtime-workspace"));
  EXPECT_TRUE(launcher->snapshot().navigations.empty());
  EXPECT_FALSE(launcher->snapshot().visible);

  *desktop().launcher_url.lock() = launcher_page;
  ASSERT_TRUE(launcher->destroy());
  workspace = host.open_window("runtime-workspace", workspace_page);
  navigate_agent_switch(host.app, "fabrin");
  EXPECT_FALSE(host.windows.find_window("runtime-workspace"));
}

TEST_F(AgentSelectionTest, TheDispatcherRoutesTheCommandWithItsArgument) {
  host.windows.set_command_handler([this](platform::CommandCall call, platform::CommandReply reply) {
    dispatch_command(host.app, std::move(call), reply);
  });
  auto answer = host.windows.call_command(
      {.command = "select_agent", .arguments = {{"agentId", " fabrin "}}, .window_label = "agent-control", .webview_label = "agent-control"});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"status":"switching","agent_id":"fabrin"})");
  EXPECT_EQ(host.windows
                .call_command({.command = "select_agent", .window_label = "agent-control", .webview_label = "agent-control"})
                .error(),
            "invalid args `agentId` for command `select_agent`: command select_agent missing required key agentId");
}

}  // namespace
}  // namespace quenlark
