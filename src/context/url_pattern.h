#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/url.h"

namespace quenlark {

// A URL pattern in the constructor-string form of the URL Pattern standard, limited to what
// the host's grants use: a literal scheme and host, a port that is `*` or literal, a pathname
// that is literal up to an optional final `*`, and search and hash that are `*` or literal.
// As the standard has it, a component the text leaves out after the host is a wildcard (user
// name, password, pathname, search, hash), except the port, which must then be the default.
// Named groups, regular expressions, groups and modifiers are refused when compiling.
class UrlPattern {
 public:
  static Result<UrlPattern> compile(std::string_view pattern);

  bool matches(const Url& url) const;
  // A text the URL parser refuses matches nothing.
  bool matches(std::string_view url) const;

  const std::string& text() const { return text_; }

 private:
  struct PathPattern {
    std::string prefix;
    bool open_tail = false;  // the pathname ends in `*`: anything may follow the prefix
  };

  UrlPattern() = default;
  // Scheme, host and port, written as the URL parser writes them.
  static Status compile_origin(std::string_view pattern, std::string_view scheme,
                               std::string_view authority, UrlPattern& compiled);

  std::string text_;
  std::string protocol_;
  std::string hostname_;
  std::optional<std::string> port_;  // none: any port; "": the scheme's default only
  std::optional<PathPattern> pathname_;
  std::optional<std::string> search_;
  std::optional<std::string> hash_;
};

}  // namespace quenlark
