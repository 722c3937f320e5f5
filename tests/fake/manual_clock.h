/*
 * A clock for tests that moves only when told: advance() moves both readings by the same step, and
 * set_wall() jumps the wall reading alone, under one mutex shared with the readers.
 */
#pragma once

#include <mutex>

#include "core/clock.h"

namespace quenlark::fake {

// A clock that moves only when the test says so.
class ManualClock final : public Clock {
 public:
  MonotonicInstant monotonic_now() const override {
    std::lock_guard lock(mutex_);
    return monotonic_;
  }
  WallInstant wall_now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  void advance(Milliseconds step) {
    std::lock_guard lock(mutex_);
    monotonic_ += step;
    wall_ += step;
  }
  // Leaves the monotonic reading untouched, so a test can shift wall time without any time
  // passing.
  void set_wall(WallInstant instant) {
    std::lock_guard lock(mutex_);
    wall_ = instant;
  }

 private:
  mutable std::mutex mutex_;
  MonotonicInstant monotonic_{std::chrono::hours(1)};
  WallInstant wall_{std::chrono::milliseconds(1'765'000'000'000)};
};

}  // namespace quenlark::fake
