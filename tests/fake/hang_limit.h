#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quenlark::test {

// How long a test waits for what it needs before it calls the wait a hang. Minutes, not seconds:
// a busy machine stretches every real duration, so a bound near the usual time fails tests of a
// sound program; only a program that never answers should run into this.
inline constexpr std::chrono::milliseconds hang_limit = std::chrono::minutes(3);
inline constexpr unsigned hang_limit_seconds =
    static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(hang_limit).count());

// Polls `done` until it holds; false once the wait is taken to hang.
inline bool eventually(const std::function<bool()>& done) {
  const auto given_up = std::chrono::steady_clock::now() + hang_limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > given_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quenlark::test
