/*
 * Orders semantic versions by major, minor and patch numbers, then pre-release identifiers, then
 * build identifiers, each list compared from left to right by the helpers below.
 * compare_release_versions gives the full order and is_newer_release reads only its sign, so a
 * version that differs only in build metadata can count as newer.
 */
#include "update/version_rule.h"

#include <algorithm>
#include <string_view>

namespace quenlark {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int sign(int value) { return (value > 0) - (value < 0); }

// Digit strings of any length by numeric value; leading zeros do not count here.
int compare_numeric(std::string_view a, std::string_view b) {
  // Strips leading zeros; an all-zero string becomes empty, so "0" and "000" are equal by value.
  const auto significant = [](std::string_view digits) {
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : digits.substr(first);
  };
  const std::string_view x = significant(a);
  const std::string_view y = significant(b);
  // Once the zeros are gone, the longer string is the larger number: "120" against "99" gives 1
  // from the sizes 3 and 2 alone, and no integer parse can overflow.
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return sign(x.compare(y));
}

// Numeric identifiers rank below the others; among equal numbers the one written with more
// leading zeros is greater (only build metadata can have them).
int compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = is_digits(a);
  const bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    if (const int by_value = compare_numeric(a, b); by_value != 0) return by_value;
    // Equal value with a different spelling: "01" against "1" gives 1, since the longer text is
    // greater.
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  }
  // A mixed pair puts the number first: "1" against "alpha" gives -1.
  if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
  return sign(a.compare(b));
}

int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t shared = std::min(a.size(), b.size());
  for (std::size_t index = 0; index < shared; ++index)
    if (const int order = compare_identifier(a[index], b[index]); order != 0) return order;
  // When every shared identifier is equal, the shorter list ranks lower, so "alpha" comes before
  // "alpha.1".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int compare_number(std::uint64_t a, std::uint64_t b) { return a == b ? 0 : (a < b ? -1 : 1); }

}  // namespace

int compare_release_versions(const SemVer& a, const SemVer& b) {
  if (const int order = compare_number(a.major, b.major); order != 0) return order;
  if (const int order = compare_number(a.minor, b.minor); order != 0) return order;
  if (const int order = compare_number(a.patch, b.patch); order != 0) return order;
  // A release without a pre-release part outranks one with it: 1.0.0 is above 1.0.0-rc.1.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  if (const int order = compare_identifiers(a.pre_release, b.pre_release); order != 0) return order;
  // Build metadata goes the other way: no build sorts below any build, so 1.0.0 is below 1.0.0+1.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_identifiers(a.build, b.build);
}

bool is_newer_release(const SemVer& offered, const SemVer& running) {
  return compare_release_versions(offered, running) > 0;
}

}  // namespace quenlark
