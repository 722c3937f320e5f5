#pragma once

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// Where the program of that name is found on PATH, as a shell finds it; empty when nowhere.
inline std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto end = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, end)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return {};
}

// Whether a window manager holds the display's root: whatever it calls itself (twm names itself
// nowhere), no other client may then redirect the root's windows. Asked of the display each time.
inline bool root_is_managed(::Display* display) {
  XWindowAttributes root{};
  return XGetWindowAttributes(display, DefaultRootWindow(display), &root) &&
         (root.all_event_masks & SubstructureRedirectMask) != 0;
}

// Ends a helper of the test; one slow to leave (busy or stuck on the display) is ended outright.
inline void end_bound_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int waited = 0; waited < 250; ++waited) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Starts `program` with `words` and `environment`, its output kept out of the test's; it ends
// with the test however the test ends: a helper left behind holding that output would keep the
// test runner waiting for good. `given` (when not -1) becomes its descriptor 3. -1 when it could
// not be started.
inline pid_t spawn_bound_to_test(const std::string& program, std::vector<std::string> words,
                                 std::vector<std::string> environment, int given = -1) {
  std::vector<char*> argv, envp;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  for (auto& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  const pid_t test = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls between fork and exec.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test) ::_exit(126);
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet < 0 || ::dup2(quiet, STDOUT_FILENO) < 0 || ::dup2(quiet, STDERR_FILENO) < 0) ::_exit(126);
    if (given >= 0 && given != 3 && ::dup2(given, 3) < 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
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
    const std::string program = on_path(words.front());
    if (program.empty()) return;
    pid_ = spawn_bound_to_test(program, words, environment);
    started_ = pid_ > 0;
    if (!started_) return;
    // Its own name, not the one a manager before it on this display left behind: GDK keeps the
    // name it read for a while, so only the root, asked afresh, tells that a manager holds it now.
    running_ = spin_until([kind] {
      std::string name = gdk_x11_screen_get_window_manager_name(gdk_screen_get_default());
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      return name == name_of(kind) && root_is_managed(gdk_x11_get_default_xdisplay());
    });
  }
  // Returns once the display has let the manager go, so that the next one, or a window mapped
  // with none, never meets it.
  ~WindowManager() {
    end_bound_process(pid_);
    if (started_) spin_until([] { return !root_is_managed(gdk_x11_get_default_xdisplay()); });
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

  // Ends the window manager on the display and starts this one instead, or none.
  void use_window_manager(std::optional<WindowManagerKind> kind) {
    window_manager_.reset();
    if (!kind) return;
    window_manager_ = std::make_unique<WindowManager>(*kind);
    ASSERT_EQ(window_manager_->trouble(), "");
  }

 private:
  std::unique_ptr<WindowManager> window_manager_;
};

}  // namespace quenlark::test
