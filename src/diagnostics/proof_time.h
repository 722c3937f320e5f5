#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace quenlark {

// Whole milliseconds of a non-negative duration given as whole seconds and the nanoseconds
// beyond them: seconds × 1000 + nanoseconds ÷ 1 000 000, or nothing when that leaves 64 bits.
std::optional<std::uint64_t> whole_milliseconds(std::uint64_t seconds, std::uint32_t nanoseconds);

// The same for a duration; nothing when it is negative or too long.
std::optional<std::uint64_t> whole_milliseconds(std::chrono::nanoseconds duration);

}  // namespace quenlark
