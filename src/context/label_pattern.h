#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace quenlark {

// A shell-style pattern over window and web-view labels: `*` any run of characters, `?` one
// character, `[...]` one of a set (ranges allowed, `!` or `^` first negates). Any other
// character matches only itself, case-sensitively.
class LabelPattern {
 public:
  static Result<LabelPattern> compile(std::string_view pattern);

  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

  friend bool operator==(const LabelPattern& a, const LabelPattern& b) {
    return a.text_ == b.text_;
  }

 private:
  explicit LabelPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace quenlark
