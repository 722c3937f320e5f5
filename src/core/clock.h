#pragma once

#include <chrono>
#include <cstdint>

namespace quenlark {

using MonotonicInstant = std::chrono::steady_clock::time_point;
using WallInstant = std::chrono::system_clock::time_point;
using Milliseconds = std::chrono::milliseconds;

// The host's two clocks. Decisions that depend on time read them through this interface, so
// tests can hand in instants of their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonotonicInstant monotonic_now() const = 0;
  virtual WallInstant wall_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  MonotonicInstant monotonic_now() const override { return std::chrono::steady_clock::now(); }
  WallInstant wall_now() const override { return std::chrono::system_clock::now(); }
};

// Milliseconds since the Unix epoch; 0 for an instant before it.
std::uint64_t unix_ms(WallInstant instant);

// Whole milliseconds from `earlier` to `later`, 0 when `later` is not after `earlier`.
std::uint64_t elapsed_ms(MonotonicInstant earlier, MonotonicInstant later);

}  // namespace quenlark
