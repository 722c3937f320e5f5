#pragma once

#include <string_view>

#include "core/url.h"

namespace quenlark {

// The origin from which the host serves its own embedded pages: a URI scheme of our own on the
// host name `localhost`. It must differ from the deep-link scheme, which outside programs use.
inline constexpr std::string_view bundled_scheme = "quenlark-app";
inline constexpr std::string_view bundled_host = "localhost";
inline constexpr std::string_view bundled_origin = "quenlark-app://localhost";
// True when the URL shows the host's own embedded content. Only scheme and host count: port,
// path, query, fragment and credentials are free. The command table's "local" pages and the
// bundled-principal check both ask this.
//
// The web views here load the embedded pages only through the custom scheme. The same origin
// written over http on `quenlark-app.localhost` is never served by the host, and such a name
// resolves to the loopback interface, where any local program could answer for it; so that
// form is not bundled content on this desktop.
bool is_bundled_content_url(const Url& url);

}  // namespace quenlark
