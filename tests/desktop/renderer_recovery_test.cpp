// Crashed web views on the real window system: the page's heartbeats keep a snapshot, an ended
// web process is reloaded and its page gets the snapshot back, and a second end gives the page
// up for the launcher in recovery.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "app/setup_hook.h"
#include "desktop_fixture.h"
#include "shared/window_labels.h"

namespace quenlark::test {
namespace {

using namespace std::chrono_literals;

const std::string settings_key = "quenlark.settings.section";

// One answer to a heartbeat as it left the host: the JSON text, or "error: " and the sentence.
struct HeartbeatAnswer {
  std::string label;
  std::string answer;
};

class RendererRecoveryDesktop : public DesktopFixture {
 protected:
  // The host with every heartbeat answer recorded on its way back to the page. The supervisor
  // finds no runtime here and gives up quickly, before the test begins. The watchdog looks often,
  // but its clock moves only when the test says so.
  App& make_recording_app() {
    Timings timings = giving_up_at_once();
    timings.renderer_watchdog_interval = 50ms;
    app_ = std::make_unique<App>(AppServices{.windows = *system_,
                                             .processes = processes_,
                                             .clock = clock_,
                                             .folders = folders_,
                                             .timings = timings,
                                             .tray_system = &tray_,
                                             .url_opener = &opener_});
    auto pages = page_command_handler(*app_, context_);
    system_->set_command_handler([this, pages](platform::CommandCall call, platform::CommandReply reply) {
      if (call.command != "renderer_heartbeat") return pages(std::move(call), std::move(reply));
      if (holding_heartbeats_) return reply(fail("The test holds this heartbeat back."));
      std::string label = call.window_label;
      pages(std::move(call), [this, label = std::move(label), reply](Result<ordered_json> answer) {
        {
          std::lock_guard lock(mutex_);
          answers_.push_back({label, answer ? answer->dump() : "error: " + answer.error()});
        }
        reply(std::move(answer));
      });
    });
    system_->set_navigation_policy(page_navigation_policy(*app_, context_));
    return *app_;
  }

  std::vector<HeartbeatAnswer> answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  std::size_t answer_count() const { return answers().size(); }

  std::shared_ptr<platform::gtk::GtkWebWindow> launcher() const { return system_->gtk_window(agent_control_label); }

  void run_in_page(const std::string& script) {
    webkit_web_view_evaluate_javascript(launcher()->web_view(), script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  std::string title() const {
    const char* text = webkit_web_view_get_title(launcher()->web_view());
    return text ? text : "";
  }
  // Sets the page's title from its own world and waits until the title shows it. A script sent
  // while the page loads anew may be lost, so a caller that waits for the new page asks again
  // after `limit`.
  std::string page_says(const std::string& expression, std::chrono::milliseconds limit = hang_limit) {
    const std::string marker = "said:";
    run_in_page("document.title = '" + marker + "' + (" + expression + ");");
    if (!spin_until([&] { return title().rfind(marker, 0) == 0; }, limit)) return "(no answer)";
    const std::string said = title().substr(marker.size());
    run_in_page("document.title = '';");
    spin_until([&] { return title().empty(); });
    return said;
  }

  // Starts the host and waits until the launcher page has sent `section` in its snapshot.
  void start_with_settings_section(const std::string& section) {
    App& app = make_recording_app();
    ASSERT_TRUE(run_setup_hook(app));
    ASSERT_TRUE(wait_until_launcher_settled());
    run_in_page("sessionStorage.setItem('" + settings_key + "', '" + section + "');");
    ASSERT_TRUE(spin_until([&] {
      const auto kept = registration(agent_control_label).snapshot;
      return kept && !kept->session.empty() && kept->session.front().value == section;
    }));
  }

  RendererRegistration registration(std::string_view label) {
    return app_->desktop().renderer_recovery.lock()->registrations.at(std::string(label));
  }

  std::vector<std::string> recovery_events() {
    std::vector<std::string> events;
    for (const auto& event : *app_->desktop().diagnostics_store.breadcrumbs.lock())
      if (event.kind == "renderer") events.push_back(event.stage + "/" + event.status);
    return events;
  }

  // While set, heartbeats never reach the host, as if the page had gone quiet.
  std::atomic<bool> holding_heartbeats_{false};
  mutable std::mutex mutex_;
  std::vector<HeartbeatAnswer> answers_;
};

TEST_F(RendererRecoveryDesktop, TheLauncherGetsItsSnapshotBackAfterACrashAndFallsBackAfterTheSecond) {
  // The launcher's own heartbeats, every 3 s, are accepted and keep what its session holds.
  ASSERT_NO_FATAL_FAILURE(start_with_settings_section("updates"));
  for (const auto& [label, answer] : answers()) {
    EXPECT_EQ(label, "agent-control");
    EXPECT_EQ(answer, R"({"restore":null})");
  }

  // The page forgets, its web process ends, and the reloaded page gets the session back.
  holding_heartbeats_ = true;
  ASSERT_EQ(page_says("(sessionStorage.clear(), 'cleared')"), "cleared");
  const std::size_t before_crash = answer_count();
  webkit_web_view_terminate_web_process(launcher()->web_view());
  holding_heartbeats_ = false;
  ASSERT_TRUE(spin_until([&] { return registration(agent_control_label).reload_attempted; }));
  ASSERT_TRUE(spin_until([&] { return !registration(agent_control_label).restore_pending; }));
  const auto after_crash = answers();
  ASSERT_GT(after_crash.size(), before_crash);
  const std::string restored = after_crash[before_crash].answer;
  EXPECT_NE(restored.find(R"({"restore":{"contract":"quenlark.renderer-recovery.v1","path":"/index.html",)"),
            std::string::npos)
      << restored;
  EXPECT_NE(restored.find(R"({"key":"quenlark.settings.section","value":"updates"})"), std::string::npos) << restored;
  ASSERT_TRUE(spin_until([&] { return page_says("sessionStorage.getItem('" + settings_key + "')", 10s) == "updates"; }));
  EXPECT_EQ(recovery_events(), std::vector<std::string>{"process_recovery/reloading"});

  // The second end gives the page up: the launcher in recovery, its heartbeats refused.
  webkit_web_view_terminate_web_process(launcher()->web_view());
  const std::string recovery_url = "quenlark-app://localhost/index.html?desktop=recovery";
  ASSERT_TRUE(spin_until([&] { return launcher()->url().value_or("") == recovery_url; }));
  EXPECT_EQ(recovery_events(), (std::vector<std::string>{"process_recovery/reloading", "process_recovery/terminal"}));
  const std::size_t after_fallback = answer_count();
  ASSERT_TRUE(spin_until([&] { return answer_count() > after_fallback; }));
  EXPECT_EQ(answers().back().answer, "error: The renderer recovery budget is exhausted.");
  EXPECT_TRUE(launcher()->is_visible().value_or(false));
  EXPECT_TRUE(keep_screenshot(*launcher(), "desktop-launcher-recovery.png"));
}

TEST_F(RendererRecoveryDesktop, ALauncherWhoseHeartbeatsStopWhileInSightIsReloadedAndRestored) {
  ASSERT_NO_FATAL_FAILURE(start_with_settings_section("models"));
  ASSERT_TRUE(launcher()->is_focused().value_or(false));

  // Its heartbeats no longer reach the host; 12 s of silence make the page stalled.
  holding_heartbeats_ = true;
  ASSERT_EQ(page_says("(sessionStorage.clear(), 'cleared')"), "cleared");
  clock_.advance(11s);
  spin_until([] { return false; }, 300ms);
  EXPECT_FALSE(registration(agent_control_label).reload_attempted);
  const std::size_t before_stall = answer_count();
  clock_.advance(1s);
  ASSERT_TRUE(spin_until([&] { return registration(agent_control_label).reload_attempted; }));
  holding_heartbeats_ = false;

  ASSERT_TRUE(spin_until([&] { return !registration(agent_control_label).restore_pending; }));
  const auto answered = answers();
  ASSERT_GT(answered.size(), before_stall);
  EXPECT_NE(answered[before_stall].answer.find(R"({"key":"quenlark.settings.section","value":"models"})"),
            std::string::npos)
      << answered[before_stall].answer;
  ASSERT_TRUE(spin_until([&] { return page_says("sessionStorage.getItem('" + settings_key + "')", 10s) == "models"; }));
  EXPECT_EQ(recovery_events(), std::vector<std::string>{"process_recovery/reloading"});
}

}  // namespace
}  // namespace quenlark::test
