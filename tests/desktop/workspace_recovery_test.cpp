// The runtime's workspace page on the real window system with the stand-in runtime: its web
// process ends, the window reloads and the page's next heartbeat gets its snapshot back; a second
// end closes the workspace and shows the launcher in recovery, the runtime still running.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/page_commands.h"
#include "app/setup_hook.h"
#include "desktop_fixture.h"
#include "fake/containment_place.h"
#include "fake/process_stat.h"
#include "shared/window_labels.h"
#include "host_program.h"
#include "page_text.h"
#include "platform/posix/posix_process_shell.h"

namespace quenlark::test {
namespace {

using namespace std::chrono_literals;

const json draft_snapshot = json::parse(R"({"contract":"quenlark.renderer-recovery.v1","path":"/",
  "session":[{"key":"workspace-prompt-draft:main-v1","value":"half a thought"}]})");

// The web engine's content processes that this test process started.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = test::process_stat_text(std::stoi(name));
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state != 'Z' && text.compare(open + 1, 15, "WebKitWebProces") == 0)
      found.push_back(std::stoi(name));
  }
  return found;
}

// Whether the view's page runs a script and answers within `limit`.
bool page_answers(WebKitWebView* view, std::chrono::milliseconds limit) {
  auto answered = std::make_shared<bool>(false);
  webkit_web_view_evaluate_javascript(
      view, "1", -1, nullptr, nullptr, nullptr,
      [](GObject*, GAsyncResult*, gpointer data) {
        std::unique_ptr<std::shared_ptr<bool>> flag(static_cast<std::shared_ptr<bool>*>(data));
        **flag = true;
      },
      new std::shared_ptr<bool>(answered));
  return spin_until([&] { return *answered; }, limit);
}

// Stops the web process that runs the view's page with SIGSTOP, as a hang would, and gives its
// id: of the content processes, the one whose stop leaves the page without an answer.
std::optional<pid_t> stop_web_process_of(WebKitWebView* view) {
  for (pid_t pid : web_processes()) {
    ::kill(pid, SIGSTOP);
    if (!page_answers(view, 5s)) return pid;
    ::kill(pid, SIGCONT);
  }
  return std::nullopt;
}

bool process_gone(pid_t pid) {
  const auto alive = web_processes();
  return std::find(alive.begin(), alive.end(), pid) == alive.end();
}

const json repeated_heartbeat = json::array(
    {{{"command", "renderer_heartbeat"}, {"arguments", {{"snapshot", draft_snapshot}}}, {"repeat", 0}, {"interval_ms", 200}}});

class WorkspaceRecovery : public DesktopFixture {
 protected:
  void TearDown() override {
    app_.reset();
    ::unsetenv("QUENLARK_STAND_IN_SCRIPT");
    DesktopFixture::TearDown();
  }

  // The supervising host; each load of the workspace page sends `page` (the stand-in's page
  // script) once.
  App& start_host(json page, Timings timings = {}) {
    const auto script = root_ / "stand-in-script.json";
    std::ofstream(script) << json{{"record", record_path().string()},
                                  {"launches", json::array({json{{"page", std::move(page)}}})}}
                                 .dump();
    // The runtime inherits the host's environment; the script lies outside the measured tree.
    ::setenv("QUENLARK_STAND_IN_SCRIPT", script.c_str(), 1);
    folders_.executable = std::filesystem::path(QUENLARK_BINARY_DIR) / "quenlark-desktop";
    EXPECT_TRUE(run_setup_hook(make_app(shell_, timings)));
    commands_ = page_command_handler(*app_, context_);
    system_->set_command_handler([this](platform::CommandCall call, platform::CommandReply reply) {
      if (hold_heartbeats_ && call.command == "renderer_heartbeat" && call.window_label == runtime_workspace_label) {
        held_heartbeats_.push_back({std::move(call), std::move(reply)});
        return;
      }
      commands_(std::move(call), std::move(reply));
    });
    return *app_;
  }

  // Heartbeats of the workspace that the host has received but not yet taken up, as when its
  // window thread is busy.
  struct HeldCall {
    platform::CommandCall call;
    platform::CommandReply reply;
  };

  // Hands the held heartbeats to the host in the order they came and waits for its answers;
  // whatever comes meanwhile stays held until then.
  void let_held_heartbeats_through() {
    auto late = std::exchange(held_heartbeats_, {});
    auto answered = std::make_shared<std::atomic<std::size_t>>(0);
    for (HeldCall& held : late)
      commands_(std::move(held.call), [answered, reply = std::move(held.reply)](Result<ordered_json> result) {
        reply(std::move(result));
        ++*answered;
      });
    ASSERT_TRUE(spin_until([&] { return *answered == late.size(); }));
    hold_heartbeats_ = false;
    for (HeldCall& held : std::exchange(held_heartbeats_, {})) commands_(std::move(held.call), std::move(held.reply));
  }

  std::filesystem::path record_path() const { return root_ / "stand-in-record.jsonl"; }

  // The page's report of its heartbeat in the given load, once it has come.
  std::optional<PageReport> heartbeat_of_load(int load, std::chrono::milliseconds limit = hang_limit) {
    std::optional<PageReport> found;
    spin_until([&] {
      for (const json& entry : read_stand_in_record(record_path()))
        if (entry.contains("page") && entry["page"].is_object()) {
          auto report = PageReport::from(entry);
          if (report.kind == "command" && report.name == "renderer_heartbeat" && report.load == load) {
            found = std::move(report);
            return true;
          }
        }
      g_usleep(20'000);
      return false;
    }, limit);
    return found;
  }

  std::string record_text() const {
    std::string text;
    for (const json& entry : read_stand_in_record(record_path())) text += entry.dump() + "\n";
    return text;
  }

  std::shared_ptr<platform::gtk::GtkWebWindow> window(std::string_view label) const { return system_->gtk_window(label); }

  // What the launcher shows once its page has set out, and what a listener that the page adds
  // after its own is handed: by the host's answer to that listener, the page's own listeners
  // have been handed theirs.
  json recovery_launcher_view() {
    WebKitWebView* launcher = window(agent_control_label)->web_view();
    if (!spin_until([&] { return page_text(launcher, "document.getElementById('mode-title').textContent") ==
                                 "Recovering your workspace"; }))
      return json{{"title", page_text(launcher, "document.getElementById('mode-title').textContent")}};
    page_text(launcher, R"JS((() => {
      const heard = [];
      window.__probe = null;
      const shows = () => {
        const $ = (id) => document.getElementById(id);
        window.__probe = JSON.stringify({ heard, title: $('mode-title').textContent, text: $('runtime-text').textContent,
          progress: !$('runtime-progress').hidden, retry: !$('retry').hidden });
      };
      window.__QUENLARK_INTERNALS__.listen('quenlark-runtime', (payload) => heard.push(payload))
        .then(shows, (error) => { window.__probe = JSON.stringify({ error: String(error) }); });
      return 'listening';
    })())JS");
    std::string probe;
    spin_until([&] {
      probe = page_text(launcher, "window.__probe === null ? '' : window.__probe");
      return !probe.empty();
    });
    json view = json::parse(probe, nullptr, false);
    return view.is_object() ? view : json{{"probe", probe}};
  }

  std::vector<std::string> recovery_events() {
    std::vector<std::string> events;
    for (const auto& event : *app_->desktop().diagnostics_store.breadcrumbs.lock())
      if (event.kind == "renderer") events.push_back(event.stage + "/" + event.status);
    return events;
  }

  // A page that hangs in sight: its web process is stopped, the host ends that process and
  // loads the page in a new one, and the reloaded page's first heartbeat gets the snapshot.
  // With `comes_back`, the stopped process goes on before the host ends it and sends heartbeats
  // that the host takes up only after it has asked for the reload.
  void expect_hung_workspace_recovered(bool comes_back) {
    Timings timings;
    timings.renderer_watchdog_interval = 50ms;
    App& app = start_host(repeated_heartbeat, timings);
    const auto first = heartbeat_of_load(0);
    ASSERT_TRUE(first) << record_text();
    ASSERT_EQ(first->value, (json{{"restore", nullptr}})) << first->error;
    ASSERT_TRUE(window(runtime_workspace_label)->is_focused().value_or(false));

    const auto hung = stop_web_process_of(window(runtime_workspace_label)->web_view());
    ASSERT_TRUE(hung) << "no web process runs the workspace page";
    spin_until([] { return false; }, 300ms);  // heartbeats already on their way land
    const std::uint64_t hung_page = window(runtime_workspace_label)->page_load();
    if (comes_back) {
      hold_heartbeats_ = true;
      ::kill(*hung, SIGCONT);
      ASSERT_TRUE(spin_until([&] { return !held_heartbeats_.empty(); })) << "the page never came back";
    }
    clock_.advance(12s);
    ASSERT_TRUE(spin_until([&] { return !recovery_events().empty(); }));
    if (comes_back) {
      for (const HeldCall& held : held_heartbeats_) ASSERT_EQ(held.call.page_load, hung_page);
      let_held_heartbeats_through();
    }

    const auto restored = heartbeat_of_load(1);
    ::kill(*hung, SIGCONT);
    ASSERT_TRUE(restored) << record_text();
    ASSERT_TRUE(restored->ok) << restored->error;
    EXPECT_EQ(restored->value, (json{{"restore", draft_snapshot}}));
    EXPECT_TRUE(process_gone(*hung));
    // Ending the hung process was the stall's one reload, not a second failure.
    spin_until([] { return false; }, 300ms);
    EXPECT_EQ(recovery_events(), std::vector<std::string>{"process_recovery/reloading"});
    EXPECT_TRUE(window(runtime_workspace_label));
    EXPECT_TRUE(app.desktop().workspace_presented);
  }

  platform::PosixProcessShell shell_{Timings{}.stdin_write_timeout, fake::containment_place()};
  platform::CommandHandler commands_;
  bool hold_heartbeats_ = false;
  std::vector<HeldCall> held_heartbeats_;
};

TEST_F(WorkspaceRecovery, AHungWorkspaceIsLoadedInANewWebProcessAndItsFirstHeartbeatGetsTheSnapshot) {
  expect_hung_workspace_recovered(false);
}

TEST_F(WorkspaceRecovery, AHungWorkspaceWhoseHeartbeatsArriveAfterTheReloadWasAskedForLeavesTheSnapshotToTheNewPage) {
  expect_hung_workspace_recovered(true);
}

TEST_F(WorkspaceRecovery, AReloadedWorkspaceGetsItsSnapshotBackAndASecondCrashShowsTheLauncherInRecovery) {
  App& app = start_host(json::array({{{"command", "renderer_heartbeat"}, {"arguments", {{"snapshot", draft_snapshot}}}}}));

  const auto first = heartbeat_of_load(0);
  ASSERT_TRUE(first) << record_text();
  ASSERT_TRUE(first->ok) << first->error;
  EXPECT_EQ(first->value, (json{{"restore", nullptr}}));

  webkit_web_view_terminate_web_process(window(runtime_workspace_label)->web_view());
  const auto restored = heartbeat_of_load(1);
  ASSERT_TRUE(restored) << record_text();
  ASSERT_TRUE(restored->ok) << restored->error;
  EXPECT_EQ(restored->value, (json{{"restore", draft_snapshot}}));
  EXPECT_EQ(recovery_events(), std::vector<std::string>{"process_recovery/reloading"});

  webkit_web_view_terminate_web_process(window(runtime_workspace_label)->web_view());
  const std::string recovery_url = "quenlark-app://localhost/index.html?desktop=recovery";
  ASSERT_TRUE(spin_until([&] {
    auto launcher = window(agent_control_label);
    return !window(runtime_workspace_label) && launcher && launcher->url().value_or("") == recovery_url &&
           launcher->is_visible().value_or(false);
  }));
  EXPECT_EQ(recovery_events(), (std::vector<std::string>{"process_recovery/reloading", "process_recovery/terminal"}));
  EXPECT_FALSE(app.desktop().renderer_recovery.lock()->registrations.contains(std::string(runtime_workspace_label)));
  EXPECT_FALSE(lock_trusted_origin_state(app.desktop())->has_value());
  // The fallback leaves the runtime alone.
  EXPECT_TRUE(lock_runtime_state(app.desktop())->has_value());
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(window(agent_control_label)->web_view()); }));

  // The closed workspace's `recovered` is no longer true: the launcher shows the recovery under way.
  const json shown = recovery_launcher_view();
  EXPECT_EQ(shown.value("heard", json()), json::array()) << "a listener was told of the closed workspace";
  EXPECT_EQ(shown.value("title", ""), "Recovering your workspace");
  EXPECT_EQ(shown.value("text", ""), "Starting the local runtime…");
  EXPECT_EQ(shown.value("progress", false), true);
  EXPECT_EQ(shown.value("retry", true), false);
  EXPECT_TRUE(keep_screenshot(*window(agent_control_label), "desktop-workspace-recovery.png"));
}

}  // namespace
}  // namespace quenlark::test

namespace quenlark::test {
namespace {

TEST_F(WorkspaceRecovery, AWorkspaceSilentInSightIsReloadedAndItsNextHeartbeatGetsTheSnapshot) {
  Timings timings;
  timings.renderer_watchdog_interval = 50ms;
  App& app = start_host(json::array({{{"command", "renderer_heartbeat"}, {"arguments", {{"snapshot", draft_snapshot}}}}}),
                        timings);
  const auto first = heartbeat_of_load(0);
  ASSERT_TRUE(first) << record_text();
  ASSERT_TRUE(first->ok) << first->error;
  ASSERT_TRUE(window(runtime_workspace_label)->is_focused().value_or(false));

  // The page sends nothing more; 12 s later by the host's clock it counts as stalled.
  clock_.advance(11s);
  spin_until([] { return false; }, 300ms);
  EXPECT_TRUE(recovery_events().empty());
  clock_.advance(1s);
  const auto restored = heartbeat_of_load(1);
  ASSERT_TRUE(restored) << record_text();
  ASSERT_TRUE(restored->ok) << restored->error;
  EXPECT_EQ(restored->value, (json{{"restore", draft_snapshot}}));
  EXPECT_EQ(recovery_events(), std::vector<std::string>{"process_recovery/reloading"});
  EXPECT_TRUE(app.desktop().workspace_presented);
}

}  // namespace
}  // namespace quenlark::test
