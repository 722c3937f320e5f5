/*
 * Parses, prints and orders semantic versions. parse_semver peels off the build part at the first
 * '+', then the pre-release at the first '-' of what remains, then demands exactly three dotted
 * numbers. The anonymous helpers check characters, split on dots and refuse leading zeros.
 * compare_precedence ranks by the core numbers, then by pre-release identifiers through
 * compare_identifier, and never looks at build metadata.
 */
#include "context/semver.h"

#include <algorithm>
#include <charconv>

namespace quenlark {
namespace {

// Empty text is not digits, so an empty part fails every check built on this.
bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and the empty one is then refused by the
// identifier and number checks.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (true) {
    std::size_t end = text.find(separator, at);
    parts.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

// Leading zeros are not allowed in numbers; "0" itself is.
Result<std::uint64_t> parse_number(std::string_view text, std::string_view version) {
  // from_chars reports an error for a value above the 64-bit range, so an over-long number fails
  // here instead of wrapping.
  std::uint64_t value = 0;
  if (!is_digits(text) || (text.size() > 1 && text.front() == '0') ||
      std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{})
    return fail("invalid semantic version \"" + std::string(version) + "\"");
  return value;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view text, bool numeric_rules,
                                                   std::string_view version) {
  std::vector<std::string> identifiers;
  for (std::string_view part : split(text, '.')) {
    // Leading zeros are refused only under numeric_rules, which only pre-release parsing sets:
    // "01" fails as a pre-release identifier but passes as build metadata.
    if (!is_identifier(part) || (numeric_rules && is_digits(part) && part.size() > 1 && part.front() == '0'))
      return fail("invalid semantic version \"" + std::string(version) + "\"");
    identifiers.emplace_back(part);
  }
  return identifiers;
}

int compare_identifier(const std::string& a, const std::string& b) {
  bool a_number = is_digits(a);
  bool b_number = is_digits(b);
  if (a_number && b_number) {
    // Parsing refuses leading zeros in pre-release numbers, so the longer digit string is the
    // larger number ("10" above "9"), and at equal length text order is numeric order.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
  }
  // A numeric identifier ranks below an alphanumeric one: "1" below "alpha".
  if (a_number != b_number) return a_number ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  std::string_view rest = text;
  // The build part is cut first, so a '-' inside build metadata, as in "1.0.0+a-b", is not taken
  // for a pre-release.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(rest.substr(plus + 1), false, text);
    if (!build) return fail(build.error());
    version.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  // The first '-' starts the pre-release and later hyphens stay in its identifiers: "1.0.0-rc-1"
  // has the single identifier "rc-1".
  if (std::size_t hyphen = rest.find('-'); hyphen != std::string_view::npos) {
    auto pre = parse_identifiers(rest.substr(hyphen + 1), true, text);
    if (!pre) return fail(pre.error());
    version.pre_release = std::move(*pre);
    rest = rest.substr(0, hyphen);
  }
  std::vector<std::string_view> core = split(rest, '.');
  if (core.size() != 3) return fail("invalid semantic version \"" + std::string(text) + "\"");
  // All three parts are parsed first; any failure is reported with one message naming the whole
  // text.
  auto major = parse_number(core[0], text);
  auto minor = parse_number(core[1], text);
  auto patch = parse_number(core[2], text);
  if (!major || !minor || !patch) return fail("invalid semantic version \"" + std::string(text) + "\"");
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::string semver_text(const SemVer& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  for (std::size_t i = 0; i < version.pre_release.size(); ++i)
    text += (i == 0 ? "-" : ".") + version.pre_release[i];
  for (std::size_t i = 0; i < version.build.size(); ++i) text += (i == 0 ? "+" : ".") + version.build[i];
  return text;
}

int compare_precedence(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // When either side lacks a pre-release, two plain releases are equal, and otherwise the plain
  // release ranks higher, so 1.0.0-rc.1 ranks below 1.0.0.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  std::size_t shared = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < shared; ++i)
    if (int order = compare_identifier(a.pre_release[i], b.pre_release[i]); order != 0) return order;
  // When the shared identifiers are equal, the longer list ranks higher, so 1.0.0-alpha ranks
  // below 1.0.0-alpha.1.
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

}  // namespace quenlark
