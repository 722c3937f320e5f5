#pragma once

// A fake media player in a process of its own (tests/platform_dbus/helpers), for the tests that
// stop a player as a hung one stops. The test program names the helper in QUENLARK_MPRIS_PLAYER.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake/hang_limit.h"

extern char** environ;

namespace quenlark::fake {

// How a player process answers beyond its name, state and title.
struct PlayerProcessManner {
  // Its suffix when none.
  std::optional<std::string> desktop_entry;
  std::chrono::milliseconds answer_delay{0};
};

class MprisPlayerProcess {
 public:
  // Owns "org.mpris.MediaPlayer2.<suffix>" on the bus at `bus_address` once `ready()` said so.
  MprisPlayerProcess(const std::string& bus_address, const std::string& suffix, const std::string& status,
                     const std::string& title, const PlayerProcessManner& manner = {}) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    std::vector<std::string> words{QUENLARK_MPRIS_PLAYER, bus_address, suffix, status, title,
                                   manner.desktop_entry.value_or(suffix), std::to_string(manner.answer_delay.count())};
    std::vector<char*> arguments;
    for (auto& word : words) arguments.push_back(word.data());
    arguments.push_back(nullptr);
    if (posix_spawn(&pid_, words[0].c_str(), &actions, nullptr, arguments.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    output_ = pipe_ends[0];
  }
  ~MprisPlayerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);  // ends a stopped process too
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  MprisPlayerProcess(const MprisPlayerProcess&) = delete;
  MprisPlayerProcess& operator=(const MprisPlayerProcess&) = delete;

  // Waits until the player owns its name on the bus.
  bool ready() {
    const bool said = read_line() == "ready";
    ::fcntl(output_, F_SETFL, ::fcntl(output_, F_GETFL) | O_NONBLOCK);
    return said;
  }

  // Stops the process as a suspended or frozen player stops, and returns once it is stopped.
  void suspend() {
    ::kill(pid_, SIGSTOP);
    int status = 0;
    ::waitpid(pid_, &status, WUNTRACED);
  }

  // The calls the player has received, in order ("Pause", "SetPosition <track> <us>", ...);
  // waits up to `limit` for at least `count` of them.
  std::vector<std::string> calls(std::size_t count = 0, std::chrono::milliseconds limit = test::hang_limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      char buffer[256];
      ssize_t got;
      while ((got = ::read(output_, buffer, sizeof buffer)) > 0) pending_.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1))
        calls_.push_back(pending_.substr(0, end));
      if (calls_.size() >= count || std::chrono::steady_clock::now() > deadline) return calls_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::string read_line() {
    std::string line;
    char byte = 0;
    while (output_ >= 0 && ::read(output_, &byte, 1) == 1 && byte != '\n') line += byte;
    return line;
  }

  pid_t pid_ = -1;
  int output_ = -1;
  std::string pending_;
  std::vector<std::string> calls_;
};

}  // namespace quenlark::fake
