#include "core/white_space.h"

#include <gtest/gtest.h>

namespace quenlark {
namespace {

TEST(WhiteSpaceTest, TrimsTheUnicodeWhiteSpaceSetFromBothEnds) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {" fabrin ", "fabrin"},
      {"\t\n\v\f\rfabrin\r\n", "fabrin"},
      {"\u00a0fabrin\u3000", "fabrin"},          // no-break and ideographic space
      {"\u2028\u2029fabrin\u0085", "fabrin"},    // line and paragraph separators, next line
      {"\u1680\u2000\u200a\u202f\u205ffabrin", "fabrin"},
      {"fab rin", "fab rin"},                    // inner blanks stay
      {"\u200bfabrin\u200b", "\u200bfabrin\u200b"},  // zero width space is not white space
      {"\ufefffabrin", "\ufefffabrin"},              // nor is the byte order mark
      {"   ", ""},
      {"", ""},
      {"\xff fabrin \xfe", "\xff fabrin \xfe"},  // bytes that are not UTF-8 end the trim
      {" \xc2", "\xc2"},                         // a cut sequence too
  };
  for (const auto& row : cases) EXPECT_EQ(trim_white_space(row.text), row.trimmed) << row.text;
}

}  // namespace
}  // namespace quenlark
