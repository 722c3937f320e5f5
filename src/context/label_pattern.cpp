#include "context/label_pattern.h"

#include <optional>

namespace quenlark {
namespace {

// The end of the bracket set that starts at `open`, or none when it is not closed. A `]` right
// after the opening (or after its negation) is a member, not the end.
std::optional<std::size_t> set_end(std::string_view pattern, std::size_t open) {
  std::size_t at = open + 1;
  if (at < pattern.size() && (pattern[at] == '!' || pattern[at] == '^')) ++at;
  if (at < pattern.size() && pattern[at] == ']') ++at;
  const auto close = pattern.find(']', at);
  if (close == std::string_view::npos) return std::nullopt;
  return close;
}

bool set_contains(std::string_view set, char c) {
  bool negated = false;
  std::size_t at = 0;
  if (!set.empty() && (set[0] == '!' || set[0] == '^')) {
    negated = true;
    at = 1;
  }
  bool found = false;
  for (; at < set.size(); ++at) {
    const bool range = at + 2 < set.size() && set[at + 1] == '-';
    if (range) {
      found = found || (set[at] <= c && c <= set[at + 2]);
      at += 2;
    } else {
      found = found || set[at] == c;
    }
  }
  return found != negated;
}

bool match_from(std::string_view pattern, std::string_view label) {
  std::size_t p = 0;
  std::size_t l = 0;
  // Where the last star was and how much of the label it had taken, for backtracking.
  std::optional<std::size_t> star;
  std::size_t star_label = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      star_label = l;
      continue;
    }
    if (p < pattern.size()) {
      if (pattern[p] == '?') {
        ++p;
        ++l;
        continue;
      }
      if (pattern[p] == '[') {
        const std::size_t close = *set_end(pattern, p);
        if (set_contains(pattern.substr(p + 1, close - p - 1), label[l])) {
          p = close + 1;
          ++l;
          continue;
        }
      } else if (pattern[p] == label[l]) {
        ++p;
        ++l;
        continue;
      }
    }
    if (!star) return false;
    p = *star;
    l = ++star_label;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

Result<LabelPattern> LabelPattern::compile(std::string_view pattern) {
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    if (pattern[at] != '[') continue;
    const auto close = set_end(pattern, at);
    if (!close) return fail("unterminated character set in label pattern " + std::string(pattern));
    at = *close;
  }
  return LabelPattern(std::string(pattern));
}

bool LabelPattern::matches(std::string_view label) const { return match_from(text_, label); }

}  // namespace quenlark
