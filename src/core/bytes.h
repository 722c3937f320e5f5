#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quenlark {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Lower-case hexadecimal, high half of each byte first.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Standard alphabet with "=" fill.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Refuses anything but the standard alphabet with correct "=" fill.
Result<Bytes> base64_decode(std::string_view text);

// True for a text of exactly `digits` lower-case hexadecimal digits.
bool is_lower_hex(std::string_view text, std::size_t digits);

}  // namespace quenlark
