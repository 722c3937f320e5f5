// "Use agent" on the real launcher page, with the supervisor and the stand-in runtime: once the
// bundled agent runs it is already current; before the first ready it switches, stops the
// launching runtime and the workspace comes on the relaunched one.
#include <gtest/gtest.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "app/setup_hook.h"
#include "desktop_fixture.h"
#include "fake/containment_place.h"
#include "platform/posix/posix_process_shell.h"
#include "runtime/stand_in_record.h"
#include "shared/window_labels.h"

namespace quenlark::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* switch_page = "quenlark-app://localhost/index.html?desktop=switching&agent=fabrin";

class UseAgent : public DesktopFixture {
 protected:
  void TearDown() override {
    app_.reset();
    ::unsetenv("QUENLARK_STAND_IN_SCRIPT");
    DesktopFixture::TearDown();
  }

  // The host on the real window system and processes, with the stand-in's launches scripted;
  // every answer to select_agent is kept for the test.
  App& start_host(const json& launches) {
    std::ofstream(script_path()) << json{{"record", record_path().string()}, {"launches", launches}}.dump();
    // The runtime inherits the host's environment; the script lies outside the measured tree.
    ::setenv("QUENLARK_STAND_IN_SCRIPT", script_path().c_str(), 1);
    folders_.executable = std::filesystem::path(QUENLARK_BINARY_DIR) / "quenlark-desktop";
    app_ = std::make_unique<App>(AppServices{.windows = *system_,
                                             .processes = shell_,
                                             .clock = clock_,
                                             .folders = folders_,
                                             .timings = {},
                                             .tray_system = &tray_,
                                             .url_opener = &opener_});
    system_->set_command_handler([this, handler = page_command_handler(*app_, context_)](
                                     platform::CommandCall call, platform::CommandReply reply) {
      if (call.command == "select_agent")
        reply = [this, reply](Result<ordered_json> answer) {
          {
            std::lock_guard lock(mutex_);
            selections_.push_back(answer ? answer->dump() : "error: " + answer.error());
          }
          reply(std::move(answer));
        };
      handler(std::move(call), reply);
    });
    system_->set_navigation_policy(page_navigation_policy(*app_, context_));
    EXPECT_TRUE(run_setup_hook(*app_));
    return *app_;
  }

  std::filesystem::path script_path() const { return root_ / "stand-in-script.json"; }
  std::filesystem::path record_path() const { return root_ / "stand-in-record.jsonl"; }

  std::vector<std::string> selections() const {
    std::lock_guard lock(mutex_);
    return selections_;
  }

  std::shared_ptr<platform::gtk::GtkWebWindow> window(std::string_view label) const { return system_->gtk_window(label); }
  bool shown(std::string_view label) const {
    auto found = window(label);
    return found && found->is_visible().value_or(false);
  }
  std::string title(std::string_view label) const {
    auto found = window(label);
    const char* text = found ? webkit_web_view_get_title(found->web_view()) : nullptr;
    return text ? text : "";
  }
  bool workspace_page_shown() const {
    return shown(runtime_workspace_label) && !shown(agent_control_label) &&
           title(runtime_workspace_label) == "Quenlark stand-in workspace";
  }

  // Runs a script in the launcher page's own world.
  void run_in_launcher(const std::string& script) const {
    webkit_web_view_evaluate_javascript(window(agent_control_label)->web_view(), script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  // Whether the launcher page, once loaded and its scripts run, shows `expected` in one of its
  // elements. The question goes to the page on every turn; its answer shows in the title.
  bool launcher_shows(const std::string& element_id, const std::string& expected) {
    auto launcher = window(agent_control_label);
    const std::string prefix = element_id + ":";
    last_text_.clear();
    const bool shown = spin_until([&] {
      if (webkit_web_view_is_loading(launcher->web_view())) return false;
      const std::string now = title(agent_control_label);
      if (now.rfind(prefix, 0) == 0) last_text_ = now.substr(prefix.size());
      if (last_text_ == expected) return true;
      run_in_launcher("{ const e = document.getElementById('" + element_id + "'); if (e) document.title = '" + prefix +
                      "' + e.textContent; }");
      return false;
    });
    run_in_launcher("document.title = 'Quenlark';");
    return shown;
  }
  // Once the launcher's own scripts have listed the agents, presses "Use agent".
  bool press_use_agent() {
    auto launcher = window(agent_control_label);
    if (!spin_until([&] {
          if (webkit_web_view_is_loading(launcher->web_view())) return false;
          if (title(agent_control_label) == "listed") return true;
          run_in_launcher("if (document.getElementById('agent-choice').value === 'fabrin') document.title = 'listed';");
          return false;
        }))
      return false;
    run_in_launcher("document.title = 'Quenlark'; document.getElementById('select-agent').click();");
    return true;
  }

  std::vector<json> record() const { return read_stand_in_record(record_path()); }
  std::vector<json> launches() const {
    std::vector<json> started;
    for (const json& entry : record())
      if (entry.contains("arguments")) started.push_back(entry);
    return started;
  }
  std::string record_text() const {
    std::string text;
    for (const json& entry : record()) text += entry.dump() + "\n";
    return text;
  }

  // The lines the stand-ins read apart from the journal's action batches.
  std::vector<std::string> stop_requests() const {
    std::vector<std::string> lines;
    for (const std::string& line : stand_in_stdin_lines(record_path()))
      if (line.find("action_recovery_batch") == std::string::npos) lines.push_back(line);
    return lines;
  }

  platform::PosixProcessShell shell_{Timings{}.stdin_write_timeout, fake::containment_place()};
  std::string last_text_;
  mutable std::mutex mutex_;
  std::vector<std::string> selections_;
};

TEST_F(UseAgent, AfterTheFirstReadyTheBundledAgentIsCurrent) {
  App& app = start_host(json::array({json::object()}));
  ASSERT_TRUE(spin_until([&] { return workspace_page_shown(); })) << record_text();
  EXPECT_EQ(*lock_active_agent_state(app.desktop()), "fabrin");

  ASSERT_TRUE(press_use_agent());
  ASSERT_TRUE(spin_until([&] { return !selections().empty(); }));
  EXPECT_EQ(selections(), std::vector<std::string>{R"({"status":"current","agent_id":"fabrin"})"});
  EXPECT_TRUE(launcher_shows("agent-status", "This agent is already running.")) << last_text_;

  // Nothing moved: the same runtime, the workspace still shown, no flag left behind.
  EXPECT_TRUE(workspace_page_shown());
  EXPECT_EQ(launches().size(), 1u) << record_text();
  EXPECT_TRUE(stop_requests().empty()) << record_text();
  EXPECT_FALSE(app.desktop().restart_requested);
  EXPECT_FALSE(app.desktop().announce_agent);
}

TEST_F(UseAgent, BeforeTheFirstReadyItSwitchesAndTheWorkspaceComesOnTheRelaunchedRuntime) {
  // The first runtime holds its ready back until it is asked to stop; the next one is prompt.
  App& app = start_host(json::array({json{{"send_ready", false}}, json::object()}));
  ASSERT_TRUE(spin_until([&] { return lock_runtime_state(app.desktop())->has_value(); })) << record_text();
  ASSERT_TRUE(press_use_agent());
  ASSERT_TRUE(spin_until([&] { return !selections().empty(); }));
  EXPECT_EQ(selections(), std::vector<std::string>{R"({"status":"switching","agent_id":"fabrin"})"});
  EXPECT_EQ(window(agent_control_label)->url().value(), switch_page);

  // The launching runtime was asked to stop, and the supervisor relaunched at once.
  ASSERT_TRUE(spin_until([&] { return workspace_page_shown(); })) << record_text();
  const auto started = launches();
  ASSERT_EQ(started.size(), 2u) << record_text();
  EXPECT_EQ(stop_requests(), std::vector<std::string>{"shutdown"});
  EXPECT_NE(::kill(started[0]["pid"].get<pid_t>(), 0), 0) << "the first runtime still runs";
  EXPECT_EQ(started[1]["environment"]["QUENLARK_AGENT_HARNESS"], "fabrin");

  // The relaunched runtime's workspace is told which agent was selected; the launcher waits
  // behind it on its switching page.
  const std::string workspace_url = window(runtime_workspace_label)->url().value();
  EXPECT_NE(workspace_url.find("?agent=fabrin"), std::string::npos) << workspace_url;
  EXPECT_EQ(*lock_active_agent_state(app.desktop()), "fabrin");
  EXPECT_EQ(window(agent_control_label)->url().value(), switch_page);
  EXPECT_TRUE(launcher_shows("mode-title", "Switching to Fabrin")) << last_text_;
  EXPECT_FALSE(app.desktop().restart_requested);
  EXPECT_FALSE(app.desktop().announce_agent);
}

}  // namespace
}  // namespace quenlark::test
