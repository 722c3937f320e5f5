/*
 * Converts bytes to lower-case hexadecimal and to and from standard base64, and checks hexadecimal
 * text. Decoding looks each character up in a table built at compile time from the same alphabet
 * the encoder writes, so the two cannot drift apart.
 */
#include "core/bytes.h"

#include <array>

namespace quenlark {
namespace {

constexpr std::string_view hex_digits = "0123456789abcdef";
constexpr std::string_view base64_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte's value in the alphabet, -1 outside it: sealed command arguments run to many
// kilobytes, and a table answers each character at once.
constexpr std::array<std::int8_t, 256> base64_values = [] {
  std::array<std::int8_t, 256> values{};
  // Every byte outside the alphabet, '=' included, stays -1; base64_decode deals with '=' before
  // any lookup.
  values.fill(-1);
  for (std::size_t i = 0; i < base64_alphabet.size(); ++i)
    values[static_cast<unsigned char>(base64_alphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}();

int base64_value(char c) { return base64_values[static_cast<unsigned char>(c)]; }

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text.push_back(hex_digits[byte >> 4]);
    text.push_back(hex_digits[byte & 0x0f]);
  }
  return text;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, read out from the top as four 6-bit indexes: the bytes of "Man"
    // give "TWFu".
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) text.push_back(base64_alphabet[(group >> shift) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters and "==", two leftover bytes give three characters
    // and "="; the missing low bits are zero.
    std::uint32_t group = bytes[i] << 16;
    if (rest == 2) group |= bytes[i + 1] << 8;
    text.push_back(base64_alphabet[(group >> 18) & 63]);
    text.push_back(base64_alphabet[(group >> 12) & 63]);
    text.push_back(rest == 2 ? base64_alphabet[(group >> 6) & 63] : '=');
    text.push_back('=');
  }
  return text;
}

Result<Bytes> base64_decode(std::string_view text) {
  // Only padded text is accepted, so "TQ" is refused while "TQ==" decodes to one byte.
  if (text.size() % 4 != 0) return fail("base64 text has a length that is not a multiple of 4");
  Bytes bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> values{};
    int fill = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // '=' counts as fill only in the third or fourth place of the last group, and after fill any
      // other character is refused, so "TQ=A" fails.
      if (c == '=' && last && j >= 2) {
        values[j] = 0;
        ++fill;
        continue;
      }
      if (fill > 0) return fail("base64 fill is not at the end");
      values[j] = base64_value(c);
      if (values[j] < 0) return fail("base64 text has a character outside the alphabet");
    }
    const std::uint32_t group = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    // Each '=' removes one byte from the group: one fill yields two bytes, two fills yield one.
    if (fill < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    if (fill < 1) bytes.push_back(static_cast<std::uint8_t>(group));
  }
  return bytes;
}

// Only lower case passes, because hex_digits holds no upper-case letters.
bool is_lower_hex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (const char c : text)
    if (hex_digits.find(c) == std::string_view::npos) return false;
  return true;
}

}  // namespace quenlark
