/*
 * Tells the host's own embedded pages apart by comparing only scheme and host.
 */
#include "shared/bundled_origin.h"

namespace quenlark {

bool is_bundled_content_url(const Url& url) {
  return url.scheme() == bundled_scheme && url.host() == std::optional<std::string>(bundled_host);
}

}  // namespace quenlark
