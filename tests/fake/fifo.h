#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <vector>

#include "fake/hang_limit.h"

namespace quenlark::fake {

// Makes a FIFO at `path`, where the host expects a regular file.
inline bool make_fifo(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  return ::mkfifo(path.c_str(), 0600) == 0;
}

// Runs `work`, which meets the FIFOs at `fifos`, and says whether it finished within `limit` with
// no program at their far ends. A call that waits there is set free afterwards (each FIFO is
// opened for both ends and closed again), so a failing test ends instead of hanging.
inline bool finishes_without_fifo_peer(const std::vector<std::filesystem::path>& fifos, std::function<void()> work,
                                       std::chrono::milliseconds limit = test::hang_limit) {
  ::signal(SIGPIPE, SIG_IGN);
  auto running = std::async(std::launch::async, std::move(work));
  if (running.wait_for(limit) == std::future_status::ready) return true;
  while (running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    for (const auto& fifo : fifos) {
      const int both_ends = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (both_ends >= 0) ::close(both_ends);
    }
  }
  return false;
}

}  // namespace quenlark::fake
