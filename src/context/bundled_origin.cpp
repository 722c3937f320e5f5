/*
 * Tells whether a URL names bundled content: the bundled scheme on bundled_host, or http or https
 * on bundled_http_host. A URL without a host never matches.
 */
#include "context/bundled_origin.h"

namespace quenlark {

bool is_bundled_content_url(const Url& url) {
  if (!url.host()) return false;
  const std::string& host = *url.host();
  if (url.scheme() == bundled_scheme) return host == bundled_host;
  if (url.scheme() == "http" || url.scheme() == "https") return host == bundled_http_host;
  return false;
}

}  // namespace quenlark
