#pragma once

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_fixture.h"
#include "fake/temporary_tree.h"
#include "platform_gtk/gtk_test_support.h"

// Last: the X11 headers define names such as None that other headers use.
#include <gdk/gdkx.h>

extern char** environ;

namespace quenlark::test {

// The window managers the window tests run under: openbox publishes its frame before it maps a
// window; fluxbox only a while after.
enum class WindowManagerKind { openbox, fluxbox };

inline const char* name_of(WindowManagerKind kind) {
  return kind == WindowManagerKind::openbox ? "openbox" : "fluxbox";
}

// A window manager on this test's display for as long as it lives: it frames, places and maps
// windows as a person's desktop does, where a bare X server leaves them as asked.
class WindowManager {
 public:
  explicit WindowManager(WindowManagerKind kind = WindowManagerKind::openbox) : kind_(kind) {
    std::vector<std::string> words{name_of(kind)};
    if (kind == WindowManagerKind::openbox) words.emplace_back("--sm-disable");
    // fluxbox writes its settings into the home it is given; a home of its own keeps the
    // person's untouched.
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable)
      if (std::string_view(*variable).substr(0, 5) != "HOME=") environment.emplace_back(*variable);
    environment.push_back("HOME=" + home_.root().string());
    std::vector<char*> argv, envp;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    // Its chatter about missing translations is no part of a test's output.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    started_ = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started_) return;
    running_ = spin_until([] {
      return std::string(gdk_x11_screen_get_window_manager_name(gdk_screen_get_default())) != "unknown";
    });
  }
  ~WindowManager() {
    if (!started_) return;
    ::kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // Why the window manager is not there, for the test's assertion; empty when it runs.
  std::string trouble() const {
    if (!started_) return std::string("the window manager (Debian package ") + name_of(kind_) + ") is missing";
    if (!running_) return "the window manager never came up";
    return {};
  }

 private:
  WindowManagerKind kind_;
  fake::TemporaryTree home_;
  pid_t pid_ = 0;
  bool started_ = false;
  bool running_ = false;
};

// The host's pieces on the real window system, with a window manager (`window_manager_kind`) on
// the display while `window_managed` says so.
class WindowManagedDesktop : public DesktopFixture {
 protected:
  void SetUp() override {
    DesktopFixture::SetUp();
    if (HasFatalFailure() || !window_managed()) return;
    window_manager_ = std::make_unique<WindowManager>(window_manager_kind());
    ASSERT_EQ(window_manager_->trouble(), "");
  }
  void TearDown() override {
    DesktopFixture::TearDown();
    window_manager_.reset();
  }
  virtual bool window_managed() const { return true; }
  virtual WindowManagerKind window_manager_kind() const { return WindowManagerKind::openbox; }

 private:
  std::unique_ptr<WindowManager> window_manager_;
};

}  // namespace quenlark::test
