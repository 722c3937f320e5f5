#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <optional>

#include "app/setup_hook.h"
#include "desktop_fixture.h"
#include "isolation_frame_probe.h"
#include "platform/gtk/page_bridge.h"
#include "shared/window_labels.h"

namespace quenlark::test {
namespace {

class LauncherWindow : public DesktopFixture {
 protected:
  // Runs a script in the page's own world, where the page's scripts run.
  void run_in_page(const std::string& script, const char* world = nullptr) {
    webkit_web_view_evaluate_javascript(launcher()->web_view(), script.c_str(),
                                        static_cast<gssize>(script.size()), world, nullptr,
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
  ASSERT_TRUE(wait_until_launcher_settled());
  ASSERT_TRUE(spin_until([&] { return window->is_visible().value_or(false); }));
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
  ASSERT_TRUE(wait_until_launcher_settled());
  run_in_page(R"JS(
    'use strict';
    try { Object.prototype.quenlarkProbe = 1; document.title = 'added'; }
    catch (error) { document.title = 'refused:' + error.name + ':' + Object.isFrozen(Object.prototype); }
  )JS");
  ASSERT_TRUE(spin_until([&] { return title() == "added" || title().rfind("refused:", 0) == 0; }));
  EXPECT_EQ(title(), "refused:TypeError:true");
}

// Counts the command texts that reach the host's handler holding `marker`, read as the host
// reads them.
class HandlerMessages {
 public:
  explicit HandlerMessages(std::string marker) : marker_(std::move(marker)) {
    signal_ = g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
    hook_ = g_signal_add_emission_hook(signal_, 0, &HandlerMessages::seen, this, nullptr);
  }
  ~HandlerMessages() { g_signal_remove_emission_hook(signal_, hook_); }
  int count() const { return count_; }

 private:
  static gboolean seen(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
    auto* self = static_cast<HandlerMessages*>(data);
    auto* value = count > 1 ? static_cast<JSCValue*>(g_value_peek_pointer(&values[1])) : nullptr;
    if (value && jsc_value_is_string(value)) {
      GBytes* bytes = jsc_value_to_string_as_bytes(value);
      gsize size = 0;
      const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      if (std::string_view(text ? text : "", text ? size : 0).find(self->marker_) != std::string_view::npos)
        ++self->count_;
      g_bytes_unref(bytes);
    }
    return TRUE;
  }
  std::string marker_;
  guint signal_ = 0;
  gulong hook_ = 0;
  int count_ = 0;
};

// A plain request, whole and then with a tail that the engine would cut away at a NUL or a lone
// surrogate: the whole one is refused as unsealed, every cut one as invalid, by the page's half
// before it is sent, and by the host's half when it arrives all the same.
TEST_F(LauncherWindow, ARequestWithANulOrALoneSurrogateIsInvalidOnBothHalves) {
  App& app = make_app();
  ASSERT_TRUE(run_setup_hook(app));
  ASSERT_TRUE(wait_until_launcher_settled());
  const std::string requests = R"JS(
    const request = JSON.stringify({ command: 'focus_quenlark', arguments: { probe: 'cut-short' } });
    const requests = ['', '\u0000 not JSON', '\uD800 not JSON', '\uDC00 not JSON', ' not JSON',
                      '\uDBFF\uDBFF\uDC00'].map((tail) => request + tail);
  )JS";
  const std::string invalid = "The command request is invalid.";
  const json expected = json::array({"The command payload is not encrypted.", invalid, invalid, invalid, invalid, invalid});
  HandlerMessages reached("cut-short");

  // Through the host's half of the bridge, as a page script hands it a request.
  run_in_page(requests + R"JS(
    Promise.all(requests.map((request, n) => new Promise((resolve) => {
      const id = String(900000 + n);
      const onReply = (event) => {
        const cut = event.detail.indexOf('\n');
        if (event.detail.slice(0, cut) !== id) return;
        document.removeEventListener('quenlark:reply', onReply);
        const reply = JSON.parse(event.detail.slice(cut + 1));
        resolve(reply.ok ? 'ok' : reply.error);
      };
      document.addEventListener('quenlark:reply', onReply);
      document.dispatchEvent(new CustomEvent('quenlark:invoke', { detail: id + '\n' + request }));
    }))).then((answers) => { document.title = 'page:' + JSON.stringify(answers); });
  )JS");
  ASSERT_TRUE(spin_until([&] { return title().rfind("page:", 0) == 0; }));
  EXPECT_EQ(json::parse(title().substr(5)), expected);
  EXPECT_EQ(reached.count(), 2) << "only the whole request and the one merely not JSON reach the host";

  // Straight to the host's handler, from the bridge's own world.
  run_in_page(requests + R"JS(
    Promise.all(requests.map((request) => window.webkit.messageHandlers.quenlark.postMessage(request).then(
      (reply) => { const answer = JSON.parse(reply); return answer.ok ? 'ok' : answer.error; })))
      .then((answers) => { document.title = 'host:' + JSON.stringify(answers); });
  )JS", platform::gtk::bridge_world);
  ASSERT_TRUE(spin_until([&] { return title().rfind("host:", 0) == 0; }));
  EXPECT_EQ(json::parse(title().substr(5)), expected);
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
