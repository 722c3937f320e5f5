#pragma once

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>

#include "desktop_fixture.h"
#include "platform_gtk/gtk_test_support.h"

// Last: the X11 headers define names such as None that other headers use.
#include <gdk/gdkx.h>

extern char** environ;

namespace quenlark::test {

// A window manager (openbox) on this test's display for as long as it lives: it frames, places
// and maps windows as a person's desktop does, where a bare X server leaves them as asked.
class WindowManager {
 public:
  WindowManager() {
    char program[] = "openbox";
    char option[] = "--sm-disable";
    char* argv[] = {program, option, nullptr};
    started_ = posix_spawnp(&pid_, "openbox", nullptr, nullptr, argv, environ) == 0;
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
    if (!started_) return "the window manager (Debian package openbox) is missing";
    if (!running_) return "the window manager never came up";
    return {};
  }

 private:
  pid_t pid_ = 0;
  bool started_ = false;
  bool running_ = false;
};

// The host's pieces on the real window system, with a window manager on the display while
// `window_managed` says so.
class WindowManagedDesktop : public DesktopFixture {
 protected:
  void SetUp() override {
    DesktopFixture::SetUp();
    if (HasFatalFailure() || !window_managed()) return;
    window_manager_ = std::make_unique<WindowManager>();
    ASSERT_EQ(window_manager_->trouble(), "");
  }
  void TearDown() override {
    DesktopFixture::TearDown();
    window_manager_.reset();
  }
  virtual bool window_managed() const { return true; }

 private:
  std::unique_ptr<WindowManager> window_manager_;
};

}  // namespace quenlark::test
