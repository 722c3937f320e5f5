#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "core/files.h"
#include "fake/hang_limit.h"

namespace quenlark::test {

// What one thread has used so far: its processor time, and how often it went to sleep of its own
// accord (a thread that waits in poll counts one for each wake-up that found nothing to end the
// wait).
struct ThreadUsage {
  std::chrono::milliseconds cpu{0};
  long sleeps = 0;
};

inline std::filesystem::path task_folder(pid_t pid) { return "/proc/" + std::to_string(pid) + "/task"; }

// The id of the thread of process `pid` with this name, once it has one; a thread names itself
// only once it runs.
inline std::optional<pid_t> thread_named(pid_t pid, std::string_view name,
                                         std::chrono::milliseconds wait = hang_limit) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  do {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(task_folder(pid), error)) {
      const std::string comm = read_file(task.path() / "comm").value_or("");
      if (comm == std::string(name) + "\n") return static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// Nothing once the thread is gone.
inline std::optional<ThreadUsage> thread_usage(pid_t pid, pid_t tid) {
  const auto task = task_folder(pid) / std::to_string(tid);
  const std::string stat = read_file(task / "stat").value_or("");
  const std::string status = read_file(task / "status").value_or("");
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos || status.empty()) return std::nullopt;

  // After the name: the state, then fields 4 to 13, then utime and stime in clock ticks.
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int skipped = 0; skipped < 11; ++skipped) fields >> field;
  long user_ticks = 0, system_ticks = 0;
  if (!(fields >> user_ticks >> system_ticks)) return std::nullopt;
  ThreadUsage usage;
  usage.cpu = std::chrono::milliseconds((user_ticks + system_ticks) * 1000 / sysconf(_SC_CLK_TCK));

  constexpr std::string_view sleeps_key = "\nvoluntary_ctxt_switches:";
  const auto key = status.find(sleeps_key);
  if (key == std::string::npos) return std::nullopt;
  usage.sleeps = std::stol(status.substr(key + sleeps_key.size()));
  return usage;
}

}  // namespace quenlark::test
