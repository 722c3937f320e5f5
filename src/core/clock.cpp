/*
 * Turns clock instants into whole milliseconds, giving zero wherever the result would be negative.
 */
#include "core/clock.h"

namespace quenlark {

std::uint64_t unix_ms(WallInstant instant) {
  const auto since_epoch =
      std::chrono::duration_cast<Milliseconds>(instant.time_since_epoch()).count();
  return since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
}

std::uint64_t elapsed_ms(MonotonicInstant earlier, MonotonicInstant later) {
  // Checked before subtracting, so the unsigned cast never receives a negative count.
  if (later <= earlier) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<Milliseconds>(later - earlier).count());
}

}  // namespace quenlark
