/*
 * Converts durations to whole milliseconds in 64 bits, refusing any result that would overflow
 * rather than letting it wrap.
 */
#include "diagnostics/proof_time.h"

namespace quenlark {

std::optional<std::uint64_t> whole_milliseconds(std::uint64_t seconds, std::uint32_t nanoseconds) {
  std::uint64_t milliseconds = 0;
  if (__builtin_mul_overflow(seconds, std::uint64_t{1000}, &milliseconds)) return std::nullopt;
  // Nanoseconds are truncated, not rounded: 2 s and 999 999 999 ns give 2000 + 999 = 2999.
  if (__builtin_add_overflow(milliseconds, std::uint64_t{nanoseconds / 1'000'000}, &milliseconds))
    return std::nullopt;
  return milliseconds;
}

std::optional<std::uint64_t> whole_milliseconds(std::chrono::nanoseconds duration) {
  if (duration.count() < 0) return std::nullopt;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  // The duration is non-negative here, so `rest` lies from 0 to 999 999 999 ns and fits 32 bits.
  const auto rest = duration - seconds;
  return whole_milliseconds(static_cast<std::uint64_t>(seconds.count()), static_cast<std::uint32_t>(rest.count()));
}

}  // namespace quenlark
