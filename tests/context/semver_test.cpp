#include <gtest/gtest.h>

#include "context/semver.h"

namespace quenlark {
namespace {

SemVer v(std::string_view text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : SemVer{};
}

TEST(SemVer, PrecedenceTable) {
  // Each version ranks below the next one.
  const std::string_view ascending[] = {
      "0.1.9",
      "0.2.0-alpha",
      "0.2.0-alpha.1",
      "0.2.0-alpha.beta",
      "0.2.0-preview.4",
      "0.2.0-preview.30",
      "0.2.0-preview.31",
      "0.2.0-preview.31.1",
      "0.2.0-preview.beta",
      "0.2.0-rc.1",
      "0.2.0",
      "0.2.1",
      "0.10.0",
      "1.0.0",
  };
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(compare_precedence(v(ascending[i]), v(ascending[i + 1])), 0) << ascending[i];
    EXPECT_GT(compare_precedence(v(ascending[i + 1]), v(ascending[i])), 0) << ascending[i];
  }
  EXPECT_EQ(compare_precedence(v("1.0.0+build.1"), v("1.0.0+build.2")), 0);
  EXPECT_EQ(compare_precedence(v("1.0.0-rc.1+x"), v("1.0.0-rc.1")), 0);
}

TEST(SemVer, ParsesAndWritesBack) {
  for (std::string_view text : {"0.2.0-preview.31", "1.2.3", "1.0.0-x-y.0+sha.5114f85", "10.20.30+001"})
    EXPECT_EQ(semver_text(v(text)), text);
  SemVer version = v("0.2.0-preview.31");
  EXPECT_EQ(version.major, 0u);
  EXPECT_EQ(version.minor, 2u);
  EXPECT_EQ(version.patch, 0u);
  EXPECT_TRUE(version.build.empty());
}

TEST(SemVer, RefusesMalformedVersions) {
  for (std::string_view text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                                "1.2.3+", "v1.2.3", "1.2.3-a_b", " 1.2.3", "1.2.-3",
                                "99999999999999999999.0.0"}) {
    auto parsed = parse_semver(text);
    EXPECT_FALSE(parsed) << text;
  }
}

}  // namespace
}  // namespace quenlark
