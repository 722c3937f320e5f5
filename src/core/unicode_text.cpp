/*
 * Checks that text is well-formed UTF-8 and counts the UTF-16 code units it needs, by decoding one
 * sequence at a time from the front of the text; a truncated, overlong, surrogate or out-of-range
 * sequence ends the walk with no result.
 */
#include "core/unicode_text.h"

#include <cstdint>

namespace quenlark {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed sequence at the front of `text`, or 0.
std::size_t sequence_length(std::string_view text, char32_t* decoded) {
  // Callers pass non-empty text, since text[0] is read without a check.
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    *decoded = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t index = 1; index < length; ++index) {
    const auto byte = static_cast<unsigned char>(text[index]);
    if (!is_continuation(byte)) return 0;
    value = (value << 6) | (byte & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 decodes to 0, below the 0x80 that a two-byte form
  // must reach.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *decoded = value;
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return utf16_length(text).has_value(); }

std::optional<std::size_t> utf16_length(std::string_view text) {
  std::size_t units = 0;
  while (!text.empty()) {
    char32_t code_point = 0;
    const std::size_t length = sequence_length(text, &code_point);
    if (length == 0) return std::nullopt;
    // Code points above U+FFFF need a surrogate pair, so "a" followed by a four-byte emoji counts
    // 3 units.
    units += code_point > 0xFFFF ? 2 : 1;
    text.remove_prefix(length);
  }
  return units;
}

}  // namespace quenlark
