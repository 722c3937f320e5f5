#pragma once

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake/process_stat.h"
#include "fake/hang_limit.h"
#include "platform/posix/posix_process_shell.h"

namespace quenlark::test {

using namespace std::chrono_literals;

inline platform::SpawnRequest shell_script(std::string script,
                                           std::vector<std::string> arguments = {}) {
  std::vector<std::string> all{"-c", std::move(script), "sh"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return {"/bin/sh", std::move(all), {}};
}

// Every event until the channel closes; a wait longer than `patience` ends the list early.
inline std::vector<platform::ProcessEvent> events_until_closed(
    Channel<platform::ProcessEvent>& events, std::chrono::milliseconds patience = hang_limit) {
  std::vector<platform::ProcessEvent> received;
  while (auto event = events.receive_for(patience)) received.push_back(std::move(*event.value));
  return received;
}

inline std::string joined(const std::vector<platform::ProcessEvent>& events,
                          platform::ProcessEventKind kind) {
  std::string text;
  for (const auto& event : events)
    if (event.kind == kind) text += event.data;
  return text;
}

// The first line of standard output, read from the events.
inline std::string first_line(Channel<platform::ProcessEvent>& events) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    auto event = events.receive_for(hang_limit);
    if (!event) return line;
    if (event.value->kind == platform::ProcessEventKind::stdout_chunk) line += event.value->data;
  }
  return line.substr(0, line.find('\n'));
}

// Gone, or ended and waiting for its reaper: either way nothing runs under that id.
inline bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string text = process_stat_text(pid);
  const auto after_name = text.rfind(')');
  return after_name == std::string::npos || text.substr(after_name + 2, 1) == "Z";
}

// The parent of `pid` as /proc tells it; 0 once it is gone.
inline pid_t parent_of(pid_t pid) {
  const std::string text = process_stat_text(pid);
  const auto after_name = text.rfind(')');
  char state = 0;
  int parent = 0;
  if (after_name == std::string::npos || std::sscanf(text.c_str() + after_name + 1, " %c %d", &state, &parent) != 2)
    return 0;
  return parent;
}

inline bool process_ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A signal mask as /proc/<pid>/status writes it (SigBlk, SigIgn, SigCgt), every signal in it:
// a program that has just started blocks, ignores and catches none, the C library's own two
// (32 and 33) included.
inline std::uint64_t signal_mask(const std::string& hex) { return std::stoull(hex, nullptr, 16); }

// Removes a cgroup tree a test made, once what ran in it has ended, until `deadline`: deepest
// first, for a cgroup goes only once nothing is below it and nothing runs in it.
inline void remove_cgroup_tree(const std::filesystem::path& top, std::chrono::steady_clock::time_point deadline,
                               std::chrono::milliseconds pause) {
  while (std::filesystem::exists(top) && std::chrono::steady_clock::now() < deadline) {
    std::vector<std::filesystem::path> below;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top, error))
      if (entry.is_directory(error)) below.push_back(entry.path());
    for (auto cgroup = below.rbegin(); cgroup != below.rend(); ++cgroup) ::rmdir(cgroup->c_str());
    ::rmdir(top.c_str());
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace quenlark::test
