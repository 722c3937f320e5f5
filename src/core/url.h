#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace quenlark {

// Name/value pairs of an application/x-www-form-urlencoded text, in their order; names may repeat.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

// A URL as browsers read it (WHATWG URL). The components are stored separately and the
// serialisation is rebuilt after every change, so what the host compares, logs and sends is
// always the text a browser would produce for the same input.
class Url {
 public:
  // Relative references need `base`; a text a browser would refuse gives the reason instead.
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  const std::string& href() const { return href_; }
  const std::string& scheme() const { return scheme_; }  // without ':'
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // Serialised host (IPv6 in brackets); empty for "file:///x" and "sc://"; none for "mailto:x".
  const std::optional<std::string>& host() const { return host_; }
  // None when absent or equal to the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port a connection would use; 0 when the scheme has no default and none was given.
  std::uint16_t port_or_default() const;
  // "/a/b" for hierarchical paths, the text after "scheme:" for opaque ones.
  std::string path() const;
  // Empty for opaque paths.
  const std::vector<std::string>& path_segments() const { return segments_; }
  const std::optional<std::string>& query() const { return query_; }        // without '?'
  const std::optional<std::string>& fragment() const { return fragment_; }  // without '#'

  bool is_special() const;
  bool has_opaque_path() const { return opaque_path_; }
  bool includes_credentials() const { return !username_.empty() || !password_.empty(); }
  // "scheme://host[:port]" for http(s), ws(s) and ftp (and blob: URLs wrapping http(s));
  // "null" for every URL whose origin is opaque.
  std::string origin_text() const;

  // Percent-encodes what a browser's parser would encode in that component, and nothing else:
  // text that is already percent-encoded stays as it is. std::nullopt removes the component;
  // an empty text keeps a bare '?' or '#'.
  void set_query(std::optional<std::string_view> query);
  void set_fragment(std::optional<std::string_view> fragment);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class UrlParser;
  Url() = default;
  void refresh_href();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_;  // the whole path when opaque_path_
  std::vector<std::string> segments_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// application/x-www-form-urlencoded: spaces become '+'; everything but ASCII letters, digits and
// "*-._" is percent-encoded as UTF-8. Invalid UTF-8 is sent as U+FFFD.
std::string form_urlencode(std::string_view text);
// "a=1&b=2"; an empty list gives "".
std::string serialize_form_pairs(const FormPairs& pairs);
// Reads a query without its '?': '+' is a space, nothing between two '&' is skipped, a name
// without '=' has an empty value, and undecodable bytes become U+FFFD.
FormPairs parse_form_pairs(std::string_view query);

// The pairs of the URL's query, as parse_form_pairs reads them; none when there is no query.
FormPairs query_pairs(const Url& url);
// Adds "name=value" after the existing query (creating it when absent) and before the fragment.
// The existing query is kept byte for byte, because servers may read it otherwise than as a form.
void append_query_pair(Url& url, std::string_view name, std::string_view value);
// Replaces the whole query; an empty list removes it, as URLSearchParams does.
void set_query_pairs(Url& url, const FormPairs& pairs);

}  // namespace quenlark
