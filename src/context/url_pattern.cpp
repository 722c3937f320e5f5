#include "context/url_pattern.h"

#include <algorithm>

namespace quenlark {
namespace {

Result<UrlPattern> refuse(std::string_view pattern, std::string_view why) {
  return fail("URL pattern " + std::string(pattern) + " " + std::string(why));
}

bool has_pattern_syntax(std::string_view text) {
  return text.find_first_of(":(){}+\\*?") != std::string_view::npos;
}

// `*` stands for anything; other texts must be plain.
std::optional<std::optional<std::string>> wildcard_or_literal(std::string_view text) {
  if (text == "*") return std::optional<std::string>();
  if (has_pattern_syntax(text)) return std::nullopt;
  return std::optional<std::string>(std::string(text));
}

bool port_matches(const std::optional<std::string>& pattern, const Url& url) {
  if (!pattern) return true;
  const auto port = url.port();
  return port ? *pattern == std::to_string(*port) : pattern->empty();
}

}  // namespace

Result<UrlPattern> UrlPattern::compile(std::string_view pattern) {
  UrlPattern compiled;
  compiled.text_ = std::string(pattern);

  const auto scheme_end = pattern.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0)
    return refuse(pattern, "needs a scheme and a host");
  const std::string_view scheme = pattern.substr(0, scheme_end);
  if (has_pattern_syntax(scheme)) return refuse(pattern, "has an unsupported scheme part");
  std::string_view rest = pattern.substr(scheme_end + 3);

  std::string_view hash;
  bool has_hash = false;
  if (const auto at = rest.find('#'); at != std::string_view::npos) {
    hash = rest.substr(at + 1);
    rest = rest.substr(0, at);
    has_hash = true;
  }
  std::string_view search;
  bool has_search = false;
  if (const auto at = rest.find('?'); at != std::string_view::npos) {
    search = rest.substr(at + 1);
    rest = rest.substr(0, at);
    has_search = true;
  }
  const auto path_start = rest.find('/');
  const std::string_view authority = rest.substr(0, path_start);
  const bool has_path = path_start != std::string_view::npos;
  const std::string_view path = has_path ? rest.substr(path_start) : std::string_view();

  if (authority.find('@') != std::string_view::npos)
    return refuse(pattern, "names credentials, which the host's patterns never do");
  const auto colon = authority.rfind(':');
  const std::string_view host = authority.substr(0, colon);
  if (host.empty() || has_pattern_syntax(host) || host.find('[') != std::string_view::npos)
    return refuse(pattern, "needs a literal host name or IPv4 address");

  // The parser writes scheme, host and port as every URL it reads will carry them.
  const std::string probe = std::string(scheme) + "://" + std::string(host) + "/";
  const auto canonical = Url::parse(probe);
  if (!canonical || !canonical->host() || !canonical->is_special())
    return refuse(pattern, "has a scheme or host that does not parse");
  compiled.protocol_ = canonical->scheme();
  compiled.hostname_ = *canonical->host();

  if (colon == std::string_view::npos) {
    compiled.port_ = std::string();
  } else {
    const std::string_view port = authority.substr(colon + 1);
    if (port != "*") {
      const auto with_port = Url::parse(std::string(scheme) + "://" + std::string(host) + ":" +
                                        std::string(port) + "/");
      const bool digits = std::all_of(port.begin(), port.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
      if (port.empty() || !digits || !with_port)
        return refuse(pattern, "has a port that is neither * nor a number");
      compiled.port_ = with_port->port() ? std::to_string(*with_port->port()) : std::string();
    }
  }

  if (has_path) {
    PathPattern pathname;
    pathname.open_tail = path.back() == '*';
    pathname.prefix = std::string(pathname.open_tail ? path.substr(0, path.size() - 1) : path);
    if (has_pattern_syntax(pathname.prefix))
      return refuse(pattern, "has a pathname with pattern syntax other than a final *");
    compiled.pathname_ = std::move(pathname);
  } else if (has_search || has_hash) {
    compiled.pathname_ = PathPattern{.prefix = "/"};
  }

  if (has_search) {
    const auto value = wildcard_or_literal(search);
    if (!value) return refuse(pattern, "has a search with pattern syntax");
    compiled.search_ = *value;
  } else if (has_hash) {
    compiled.search_ = std::string();
  }
  if (has_hash) {
    const auto value = wildcard_or_literal(hash);
    if (!value) return refuse(pattern, "has a hash with pattern syntax");
    compiled.hash_ = *value;
  }
  return compiled;
}

bool UrlPattern::matches(const Url& url) const {
  if (url.scheme() != protocol_ || url.host().value_or("") != hostname_) return false;
  if (!port_matches(port_, url)) return false;
  if (pathname_) {
    const std::string path = url.path();
    const bool fits = pathname_->open_tail ? path.rfind(pathname_->prefix, 0) == 0
                                           : path == pathname_->prefix;
    if (!fits) return false;
  }
  if (search_ && url.query().value_or("") != *search_) return false;
  if (hash_ && url.fragment().value_or("") != *hash_) return false;
  return true;
}

bool UrlPattern::matches(std::string_view url) const {
  const auto parsed = Url::parse(url);
  return parsed && matches(*parsed);
}

}  // namespace quenlark
