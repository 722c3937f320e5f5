#pragma once

#include <string_view>

#include "core/json.h"

namespace quenlark {

// The host's version text.
inline constexpr std::string_view host_version = "0.2.0-preview.31";

// The 40-digit source revision this host was built from, or "unknown".
std::string_view source_revision();

// This build's processor architecture, operating system and web view, as records name them.
std::string_view build_architecture();
inline constexpr std::string_view platform_os = "linux";
inline constexpr std::string_view platform_webview = "webkitgtk";

// {"commit", "version"}.
json build_info();

// {"arch", "os", "webview"}.
json platform_info();

}  // namespace quenlark
