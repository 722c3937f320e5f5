#pragma once

#include <string_view>

namespace quenlark {

// The origin from which the host serves its own embedded pages: a URI scheme of our own on the
// host name `localhost`. It must differ from the deep-link scheme, which outside programs use.
inline constexpr std::string_view bundled_scheme = "quenlark-app";
inline constexpr std::string_view bundled_host = "localhost";
inline constexpr std::string_view bundled_origin = "quenlark-app://localhost";

}  // namespace quenlark
