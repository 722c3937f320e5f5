/*
 * Compiles a URL-pattern text into literal or wildcard parts and matches parsed URLs against them.
 * compile splits off the scheme, hash, search and path, and hands scheme and authority to
 * compile_origin, which runs them through Url::parse. Each remaining component is stored either
 * absent, meaning any value, or as a fixed text. matches compares scheme and host exactly, the
 * port through port_matches, the pathname exactly or by prefix, and search and hash exactly.
 */
#include "context/url_pattern.h"

#include <algorithm>

namespace quenlark {
namespace {

tl::unexpected<std::string> refuse(std::string_view pattern, std::string_view why) {
  return fail("URL pattern " + std::string(pattern) + " " + std::string(why));
}

// Takes what follows `separator` off the end of `rest`, when it occurs.
std::optional<std::string_view> cut_after(std::string_view& rest, char separator) {
  const auto at = rest.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view tail = rest.substr(at + 1);
  rest = rest.substr(0, at);
  return tail;
}

bool has_pattern_syntax(std::string_view text) {
  return text.find_first_of(":(){}+\\*?") != std::string_view::npos;
}

// `*` stands for anything; other texts must be plain.
std::optional<std::optional<std::string>> wildcard_or_literal(std::string_view text) {
  // The outer optional reports success; an empty inner optional is the wildcard, so "*" yields an
  // engaged outer holding nullopt.
  if (text == "*") return std::optional<std::string>();
  if (has_pattern_syntax(text)) return std::nullopt;
  return std::optional<std::string>(std::string(text));
}

bool port_matches(const std::optional<std::string>& pattern, const Url& url) {
  if (!pattern) return true;
  // A URL without a port matches only the empty pattern port, which compile_origin stores when the
  // pattern names no port or one that parses to none.
  const auto port = url.port();
  return port ? *pattern == std::to_string(*port) : pattern->empty();
}

}  // namespace

Result<UrlPattern> UrlPattern::compile(std::string_view pattern) {
  UrlPattern compiled;
  compiled.text_ = std::string(pattern);

  // find takes the first "://", so scheme_end 0 means a text such as "://host" with no scheme.
  const auto scheme_end = pattern.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0)
    return refuse(pattern, "needs a scheme and a host");
  const std::string_view scheme = pattern.substr(0, scheme_end);
  if (has_pattern_syntax(scheme)) return refuse(pattern, "has an unsupported scheme part");

  std::string_view rest = pattern.substr(scheme_end + 3);
  const auto hash = cut_after(rest, '#');
  const auto search = cut_after(rest, '?');
  const auto path_start = rest.find('/');
  const std::string_view authority = rest.substr(0, path_start);

  if (auto origin = compile_origin(pattern, scheme, authority, compiled); !origin)
    return fail(origin.error());

  if (path_start != std::string_view::npos) {
    const std::string_view path = rest.substr(path_start);
    PathPattern pathname;
    pathname.open_tail = path.back() == '*';
    pathname.prefix = std::string(pathname.open_tail ? path.substr(0, path.size() - 1) : path);
    if (has_pattern_syntax(pathname.prefix))
      return refuse(pattern, "has a pathname with pattern syntax other than a final *");
    compiled.pathname_ = std::move(pathname);
  } else if (search || hash) {
    compiled.pathname_ = PathPattern{.prefix = "/"};
  }

  if (search) {
    const auto value = wildcard_or_literal(*search);
    if (!value) return refuse(pattern, "has a search with pattern syntax");
    compiled.search_ = *value;
  } else if (hash) {
    compiled.search_ = std::string();
  }
  if (hash) {
    const auto value = wildcard_or_literal(*hash);
    if (!value) return refuse(pattern, "has a hash with pattern syntax");
    compiled.hash_ = *value;
  }
  return compiled;
}

Status UrlPattern::compile_origin(std::string_view pattern, std::string_view scheme,
                                  std::string_view authority, UrlPattern& compiled) {
  if (authority.find('@') != std::string_view::npos)
    return refuse(pattern, "names credentials, which the host's patterns never do");
  // The last ':' splits host from port; with none, colon is npos and substr keeps the whole
  // authority as the host.
  const auto colon = authority.rfind(':');
  const std::string_view host = authority.substr(0, colon);
  if (host.empty() || has_pattern_syntax(host) || host.find('[') != std::string_view::npos)
    return refuse(pattern, "needs a literal host name or IPv4 address");

  // The parser writes scheme, host and port as every URL it reads will carry them.
  const auto canonical = Url::parse(std::string(scheme) + "://" + std::string(host) + "/");
  // Scheme and host are stored as the parser writes them, so matches compares them with URLs
  // written the same way.
  if (!canonical || !canonical->host() || !canonical->is_special())
    return refuse(pattern, "has a scheme or host that does not parse");
  compiled.protocol_ = canonical->scheme();
  compiled.hostname_ = *canonical->host();

  if (colon == std::string_view::npos) {
    compiled.port_ = std::string();
    return ok();
  }
  const std::string_view port = authority.substr(colon + 1);
  // A "*" port leaves port_ absent, so any port matches.
  if (port == "*") return ok();
  const bool digits =
      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  const auto with_port =
      Url::parse(std::string(scheme) + "://" + std::string(host) + ":" + std::string(port) + "/");
  if (port.empty() || !digits || !with_port)
    return refuse(pattern, "has a port that is neither * nor a number");
  // A port that parses to none, such as 443 after "https", is stored as "" and so matches only
  // URLs on the default port.
  compiled.port_ = with_port->port() ? std::to_string(*with_port->port()) : std::string();
  return ok();
}

bool UrlPattern::matches(const Url& url) const {
  if (url.scheme() != protocol_ || url.host().value_or("") != hostname_) return false;
  if (!port_matches(port_, url)) return false;
  if (pathname_) {
    const std::string path = url.path();
    const bool fits =
        pathname_->open_tail ? path.rfind(pathname_->prefix, 0) == 0 : path == pathname_->prefix;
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
