// The framework's window commands from the launcher's own page, observed on the real window. GTK
// maximizes and minimizes only through a window manager, so this test runs one in its X session.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <string>

#include "app/setup_hook.h"
#include "desktop_fixture.h"
#include "shared/window_labels.h"

// Last: the X11 headers define names such as None that other headers use.
#include <gdk/gdkx.h>

extern char** environ;

namespace quenlark::test {
namespace {

using namespace std::chrono_literals;

class LauncherWindowCommands : public DesktopFixture {
 protected:
  void SetUp() override {
    DesktopFixture::SetUp();
    if (HasFatalFailure()) return;
    char program[] = "openbox";
    char option[] = "--sm-disable";
    char* argv[] = {program, option, nullptr};
    ASSERT_EQ(posix_spawnp(&window_manager_, "openbox", nullptr, nullptr, argv, environ), 0)
        << "the window manager (Debian package openbox) is missing";
    ASSERT_TRUE(spin_until([] {
      return std::string(gdk_x11_screen_get_window_manager_name(gdk_screen_get_default())) != "unknown";
    }, 10s)) << "the window manager never came up";
  }
  void TearDown() override {
    DesktopFixture::TearDown();
    if (window_manager_ > 0) {
      ::kill(window_manager_, SIGTERM);
      waitpid(window_manager_, nullptr, 0);
    }
  }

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

  pid_t window_manager_ = 0;
  int calls_ = 0;
};

TEST_F(LauncherWindowCommands, EachFrameworkCommandAnswersFromTheLauncherPage) {
  App& app = make_app();
  ASSERT_TRUE(run_setup_hook(app));
  auto window = launcher();
  ASSERT_TRUE(spin_until([&] {
    return !webkit_web_view_is_loading(window->web_view()) && window->is_visible().value_or(false);
  }));

  EXPECT_EQ(invoke("plugin:window|is_maximized"), "answer:false");
  EXPECT_EQ(invoke("plugin:window|toggle_maximize"), "answer:null");
  EXPECT_TRUE(spin_until([&] { return window->is_maximized().value_or(false); }, 10s));
  EXPECT_EQ(invoke("plugin:window|is_maximized"), "answer:true");
  EXPECT_EQ(invoke("plugin:window|toggle_maximize"), "answer:null");
  EXPECT_TRUE(spin_until([&] { return !window->is_maximized().value_or(true); }, 10s));

  EXPECT_EQ(invoke("plugin:window|start_dragging"), "answer:null");
  EXPECT_EQ(invoke("plugin:deep-link|get_current"), "answer:null");
  const std::string listening = invoke("plugin:event|listen", "{ event: 'quenlark-runtime', handler: 1 }");
  EXPECT_EQ(listening.rfind("answer:", 0), 0u) << listening;
  EXPECT_GT(std::stoull(listening.substr(7).empty() ? "0" : listening.substr(7)), 0u) << listening;
  EXPECT_EQ(invoke("plugin:event|unlisten", "{ event: 'quenlark-runtime', eventId: 1 }"),
            "error:Command plugin:event|unlisten not allowed by ACL");

  EXPECT_EQ(invoke("plugin:window|minimize"), "answer:null");
  EXPECT_TRUE(spin_until([&] { return window->is_minimized().value_or(false); }, 10s));
  // The close of the launcher's page is shown where the host may end: close_handshake_test.
}

}  // namespace
}  // namespace quenlark::test
