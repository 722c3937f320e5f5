#pragma once

// An X server of the test's own, with a screen as large as the case needs (the shared test server
// is too small for a window at scale 2), and the window manager the case runs under on it. The
// program and the manager are sent there through DISPLAY; the test's toolkit stays on its own.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fake/hang_limit.h"
#include "window_manager.h"

// Last, because Xlib defines names such as Status as macros.
#include <X11/Xlib.h>
#undef Status

namespace quenlark::test {

class PrivateScreen {
 public:
  PrivateScreen(int width, int height) {
    const std::string program = on_path("Xvfb");
    int told[2];
    if (program.empty() || ::pipe(told) != 0) return;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    pid_ = spawn_bound_to_test(program, {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
                                         "-noreset"},
                               environment_without("DISPLAY"), told[1]);
    ::close(told[1]);
    // The server writes its display number once it takes connections, which on a busy machine
    // (its keymap is compiled by a program of its own) takes far longer than usual.
    std::string number;
    const auto given_up = std::chrono::steady_clock::now() + hang_limit;
    pollfd ready{told[0], POLLIN, 0};
    char digit = 0;
    while (::poll(&ready, 1, milliseconds_until(given_up)) > 0 && ::read(told[0], &digit, 1) == 1 && digit != '\n')
      number += digit;
    ::close(told[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~PrivateScreen() { end_bound_process(pid_); }
  PrivateScreen(const PrivateScreen&) = delete;
  PrivateScreen& operator=(const PrivateScreen&) = delete;

  // ":n"; empty when the server did not come up.
  const std::string& name() const { return name_; }
  std::string display_variable() const { return "DISPLAY=" + name_; }

  // This process's environment with DISPLAY pointing here.
  std::vector<std::string> environment() const {
    auto variables = environment_without("DISPLAY");
    variables.push_back(display_variable());
    return variables;
  }

 private:
  static int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  }

  static std::vector<std::string> environment_without(std::string_view name) {
    std::vector<std::string> variables;
    for (char** variable = environ; *variable; ++variable) {
      const std::string_view text(*variable);
      if (!(text.starts_with(name) && text.size() > name.size() && text[name.size()] == '='))
        variables.emplace_back(text);
    }
    return variables;
  }

  pid_t pid_ = -1;
  std::string name_;
};

// A window manager program on a private screen, up once it holds the screen's root.
class ScreenManager {
 public:
  ScreenManager(const PrivateScreen& screen, std::vector<std::string> words,
                std::vector<std::string> added_environment = {}) {
    const std::string program = words.front().find('/') == std::string::npos ? on_path(words.front()) : words.front();
    if (program.empty()) {
      trouble_ = "the window manager " + words.front() + " is missing";
      return;
    }
    auto environment = screen.environment();
    for (auto& variable : added_environment) environment.push_back(std::move(variable));
    pid_ = spawn_bound_to_test(program, std::move(words), std::move(environment));
    if (pid_ <= 0 || !holds_root(screen)) trouble_ = "the window manager never came up on " + screen.name();
  }
  ~ScreenManager() { end_bound_process(pid_); }
  ScreenManager(const ScreenManager&) = delete;
  ScreenManager& operator=(const ScreenManager&) = delete;

  // Empty when the manager runs.
  const std::string& trouble() const { return trouble_; }
  // The manager stays this test's child until it is ended, so its number names no other process.
  void signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
  }

 private:
  static bool holds_root(const PrivateScreen& screen) {
    ::Display* display = XOpenDisplay(screen.name().c_str());
    if (!display) return false;
    const bool held = eventually([display] { return root_is_managed(display); });
    XCloseDisplay(display);
    return held;
  }

  pid_t pid_ = -1;
  std::string trouble_;
};

}  // namespace quenlark::test
