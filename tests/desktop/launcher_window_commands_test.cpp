// The framework's window commands from the launcher's own page, observed on the real window. GTK
// maximizes and minimizes only through a window manager, so this test runs one in its X session.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "app/setup_hook.h"
#include "desktop_fixture.h"
#include "shared/window_labels.h"
#include "window_manager.h"

namespace quenlark::test {
namespace {

using namespace std::chrono_literals;

class LauncherWindowCommands : public WindowManagedDesktop {
 protected:
  std::shared_ptr<platform::gtk::GtkWebWindow> launcher() const { return system_->gtk_window(agent_control_label); }
  std::string title() const {
    const char* text = webkit_web_view_get_title(launcher()->web_view());
    return text ? text : "";
  }

  // What the launcher's page gets for the command: "answer:" and its JSON, or "error:" and the
  // refusal.
  std::string invoke(const std::string& command, const std::string& arguments = "{}") {
    const std::string tag = std::to_string(++calls_) + ":";
    const std::string script = "window.__QUENLARK_INTERNALS__.invoke(" + json(command).dump() + ", " + arguments +
                               ").then((value) => { document.title = '" + tag + "answer:' + JSON.stringify(value); },"
                               " (error) => { document.title = '" + tag + "error:' + error; });";
    webkit_web_view_evaluate_javascript(launcher()->web_view(), script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!spin_until([&] { return title().rfind(tag, 0) == 0; })) return "no answer";
    return title().substr(tag.size());
  }

  // The launcher of a host that has set up, once its page has loaded on the screen.
  std::shared_ptr<platform::gtk::GtkWebWindow> shown_launcher() {
    App& app = make_app();
    EXPECT_TRUE(run_setup_hook(app));
    auto window = launcher();
    EXPECT_TRUE(wait_until_launcher_settled());
    EXPECT_TRUE(spin_until([&] { return window->is_visible().value_or(false); }));
    return window;
  }

  int calls_ = 0;
};

TEST_F(LauncherWindowCommands, EachFrameworkCommandAnswersFromTheLauncherPage) {
  auto window = shown_launcher();
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(invoke("plugin:window|is_maximized"), "answer:false");
  EXPECT_EQ(invoke("plugin:window|toggle_maximize"), "answer:null");
  EXPECT_TRUE(spin_until([&] { return window->is_maximized().value_or(false); }));
  EXPECT_EQ(invoke("plugin:window|is_maximized"), "answer:true");
  EXPECT_EQ(invoke("plugin:window|toggle_maximize"), "answer:null");
  EXPECT_TRUE(spin_until([&] { return !window->is_maximized().value_or(true); }));

  EXPECT_EQ(invoke("plugin:window|start_dragging"), "answer:null");
  EXPECT_EQ(invoke("plugin:deep-link|get_current"), "answer:null");
  const std::string listening = invoke("plugin:event|listen", "{ event: 'quenlark-runtime', handler: 1 }");
  EXPECT_EQ(listening.rfind("answer:", 0), 0u) << listening;
  EXPECT_GT(std::stoull(listening.substr(7).empty() ? "0" : listening.substr(7)), 0u) << listening;
  EXPECT_EQ(invoke("plugin:event|unlisten", "{ event: 'quenlark-runtime', eventId: 1 }"),
            "error:Command plugin:event|unlisten not allowed by ACL");

  EXPECT_EQ(invoke("plugin:window|minimize"), "answer:null");
  EXPECT_TRUE(spin_until([&] { return window->is_minimized().value_or(false); }));
  // The close of the launcher's page is shown where the host may end: close_handshake_test.
}


// Counts what GTK and GDK report as critical (a failed precondition) while it lives.
class CriticalCount {
 public:
  CriticalCount() {
    for (const char* domain : domains_)
      handlers_.push_back(g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL),
                                            &CriticalCount::heard, this));
  }
  ~CriticalCount() {
    for (std::size_t index = 0; index < handlers_.size(); ++index) g_log_remove_handler(domains_[index], handlers_[index]);
  }
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  static void heard(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer self) {
    static_cast<CriticalCount*>(self)->messages_.push_back(std::string(domain) + ": " + message);
  }
  static constexpr const char* domains_[] = {"Gtk", "Gdk"};
  std::vector<guint> handlers_;
  std::vector<std::string> messages_;
};

TEST_F(LauncherWindowCommands, AHiddenLauncherIsRefusedADragWithoutAnythingAskedOfGtk) {
  auto window = shown_launcher();
  ASSERT_FALSE(HasFailure());
  // As while the workspace stands in its place.
  ASSERT_TRUE(window->hide());
  ASSERT_TRUE(spin_until([&] { return !window->is_visible().value_or(true); }));

  const CriticalCount criticals;
  EXPECT_EQ(invoke("plugin:window|start_dragging"), "error:The window is not on the screen.");
  EXPECT_EQ(invoke("plugin:window|is_maximized"), "answer:false");
  EXPECT_EQ(criticals.messages(), std::vector<std::string>{});
  EXPECT_FALSE(window->is_visible().value_or(true));
}

}  // namespace
}  // namespace quenlark::test
