#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/unicode_text.h"

namespace quenlark {
namespace {

// The units a string of the page held, counted again from the UTF-8 the engine handed over: a
// text cut short at a lone surrogate counts fewer, and no surrogate passes as UTF-8.
TEST(Utf16LengthTest, CountsUnitsOfWellFormedTextOnly) {
  const struct {
    std::string text;
    std::optional<std::size_t> units;
  } cases[] = {
      {"", 0},
      {"plain", 5},
      {std::string("a\0b", 3), 3},
      {"\xc3\xa9", 1},                  // é
      {"\xe2\x80\xa8", 1},              // U+2028
      {"\xf0\x9f\x98\x80", 2},          // U+1F600, a surrogate pair
      {"\xf4\x8f\xbf\xbf", 2},          // U+10FFFF
      {"\xed\xa0\x80", std::nullopt},   // U+D800 written as if it were a character
      {"\xed\xb0\x80", std::nullopt},   // U+DC00
      {"\xc0\xaf", std::nullopt},       // an overlong slash
      {"\xf4\x90\x80\x80", std::nullopt},  // past U+10FFFF
      {"\xf0\x9f\x98", std::nullopt},   // cut inside a sequence
      {"\xff", std::nullopt},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(utf16_length(row.text), row.units) << testing::PrintToString(row.text);
    EXPECT_EQ(is_valid_utf8(row.text), row.units.has_value()) << testing::PrintToString(row.text);
  }
}

}  // namespace
}  // namespace quenlark
