#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <optional>

#include "app/setup_hook.h"
#include "desktop_fixture.h"
#include "shared/window_labels.h"
#include "isolation_frame_probe.h"

namespace quenlark::test {
namespace {

class LauncherWindow : public DesktopFixture {
 protected:
  // Runs a script in the page's own world, where the page's scripts run.
  void run_in_page(const std::string& script) {
    webkit_web_view_evaluate_javascript(launcher()->web_view(), script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  std::shared_ptr<platform::gtk::GtkWebWindow> launcher() const {
    return system_->gtk_window(agent_control_label);
  }
  std::string title() const {
    const char* title = webkit_web_view_get_title(launcher()->web_view());
    return title ? title : "";
  }
};

TEST_F(LauncherWindow, OpensTheLauncherAndAnswersThroughTheIsolationFrame) {
  App& app = make_app();
  ASSERT_TRUE(run_setup_hook(app));
  auto window = launcher();
  ASSERT_TRUE(window);
  ASSERT_TRUE(spin_until([&] {
    return !webkit_web_view_is_loading(window->web_view()) && window->is_visible().value_or(false);
  }));
  EXPECT_EQ(window->url().value(),
            "quenlark-app://localhost/index.html?desktop=starting&shell=0.2.0-preview.31&ipc=3");
  EXPECT_EQ(*lock_launcher_url_state(app.desktop()), window->url().value());
  EXPECT_EQ(*lock_requested_agent_state(app.desktop()), "fabrin");

  // The served policy governs the page: its own eval is refused.
  run_in_page(
      "document.title = (() => { try { eval('1'); return 'eval-ran'; } catch (_) { return 'eval-refused'; } })();");
  ASSERT_TRUE(spin_until([&] { return title().rfind("eval-", 0) == 0; }));
  EXPECT_EQ(title(), "eval-refused");

  // A sealed command reaches the host and is answered; a plain one is refused before the gate.
  run_in_page(R"JS(
    const bridge = window.__QUENLARK_INTERNALS__;
    bridge.listen('quenlark-runtime', (payload) => { window.sawEvent = payload.event; });
    bridge.invoke('focus_quenlark', {}).then(
      (value) => { document.title = 'answered:' + JSON.stringify(value); },
      (error) => { document.title = 'refused:' + error; });
  )JS");
  ASSERT_TRUE(spin_until([&] { return title().rfind("answered:", 0) == 0 || title().rfind("refused:", 0) == 0; }));
  EXPECT_EQ(title(), "answered:null");

  // The frame that sealed it is sandboxed to scripts only; the page cannot reach its document.
  run_in_page(std::string("document.title = 'frame:' + (") + isolation_frame_report + ");");
  ASSERT_TRUE(spin_until([&] { return title().rfind("frame:", 0) == 0; }));
  EXPECT_EQ(title(), std::string("frame:") + isolation_frame_out_of_reach);

  ASSERT_TRUE(window->emit("quenlark-runtime", json{{"event", "starting"}}));
  run_in_page("window.setTimeout(() => { document.title = 'event:' + window.sawEvent; }, 50);");
  ASSERT_TRUE(spin_until([&] { return title().rfind("event:", 0) == 0; }));
  EXPECT_EQ(title(), "event:starting");

  EXPECT_TRUE(keep_screenshot(*window, "desktop-launcher.png"));
}

// The launcher runs under the prototype freeze like every page: its own scripts work, and a
// script cannot add to Object.prototype.
TEST_F(LauncherWindow, APageScriptCannotAddToTheObjectPrototype) {
  App& app = make_app();
  ASSERT_TRUE(run_setup_hook(app));
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(launcher()->web_view()); }));
  run_in_page(R"JS(
    'use strict';
    try { Object.prototype.quenlarkProbe = 1; document.title = 'added'; }
    catch (error) { document.title = 'refused:' + error.name + ':' + Object.isFrozen(Object.prototype); }
  )JS");
  ASSERT_TRUE(spin_until([&] { return title() == "added" || title().rfind("refused:", 0) == 0; }));
  EXPECT_EQ(title(), "refused:TypeError:true");
}

TEST_F(LauncherWindow, AnUnsealedCommandNeverReachesTheHost) {
  App& app = make_app();
  auto handler = page_command_handler(app, context_);
  std::optional<Result<ordered_json>> answer;
  handler({"focus_quenlark", json::object(), "agent-control", "agent-control",
           "quenlark-app://localhost/index.html"},
          [&](Result<ordered_json> result) { answer = std::move(result); });
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());
}

}  // namespace
}  // namespace quenlark::test
