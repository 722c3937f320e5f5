/*
 * Checks the ordering rule for release versions. Each pair of parsed versions must compare
 * strictly one way in both directions. is_newer_release must agree with that comparison and report
 * a candidate as newer only when it is strictly greater.
 */
#include <gtest/gtest.h>

#include "update/version_rule.h"

namespace quenlark {
namespace {

// Parses a version for a test case. A parse failure is reported as a test failure naming the text,
// and a default SemVer is returned so the loop keeps running.
SemVer version(std::string_view text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(SemVer{});
}

struct Order {
  const char* lower;
  const char* higher;
};

TEST(VersionRule, OrdersVersionsAsTheUpdateServiceExpects) {
  const Order cases[] = {
      {"0.2.0-preview.31", "0.2.0"},
      {"0.2.0-preview.31", "0.2.0-preview.32"},
      {"0.2.0-preview.9", "0.2.0-preview.10"},  // numbers, not text
      {"0.2.0-preview.31", "0.2.0-preview.31.1"},  // the longer list
      {"0.2.0-1", "0.2.0-alpha"},                  // numbers below words
      {"0.2.0-Beta", "0.2.0-alpha"},               // ASCII order
      {"0.2.0", "0.2.1"},
      {"0.9.9", "0.10.0"},
      {"1.0.0", "1.0.0+1"},         // no build metadata first
      {"1.0.0+2", "1.0.0+10"},      // build numbers by value
      {"1.0.0+1", "1.0.0+01"},      // equal value: more leading zeros is greater
      {"1.0.0+9", "1.0.0+a"},       // numbers below words
      {"1.0.0+a", "1.0.0+a.b"},
      {"1.0.0-rc.1+zzz", "1.0.0"},  // precedence decides before build metadata
      {"18446744073709551614.0.0", "18446744073709551615.0.0"},
  };
  // Each pair is checked both ways, so a comparison that returned zero or ignored argument order
  // would fail. is_newer_release takes the candidate first and the current version second.
  for (const auto& [lower, higher] : cases) {
    EXPECT_LT(compare_release_versions(version(lower), version(higher)), 0) << lower << " < " << higher;
    EXPECT_GT(compare_release_versions(version(higher), version(lower)), 0) << higher << " > " << lower;
    EXPECT_TRUE(is_newer_release(version(higher), version(lower)));
    EXPECT_FALSE(is_newer_release(version(lower), version(higher)));
  }
}

TEST(VersionRule, AnEqualVersionIsNotOffered) {
  EXPECT_EQ(compare_release_versions(version("0.2.0-preview.31"), version("0.2.0-preview.31")), 0);
  EXPECT_FALSE(is_newer_release(version("0.2.0-preview.31"), version("0.2.0-preview.31")));
  EXPECT_FALSE(is_newer_release(version("0.2.0-preview.30"), version("0.2.0-preview.31")));
  EXPECT_TRUE(is_newer_release(version("0.2.0"), version("0.2.0-preview.31")));
}

}  // namespace
}  // namespace quenlark
