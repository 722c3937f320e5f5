#pragma once

#include <string_view>

#include "core/result.h"
#include "core/url.h"
#include "platform/window_system.h"

namespace quenlark {

class App;

inline constexpr const char* principal_unavailable_text =
    "This command is unavailable from this security principal.";
inline constexpr const char* bundled_content_required_text =
    "This command requires bundled trusted content.";

// The check most commands make first: `agent-control` showing bundled content, or
// `runtime-workspace` while a trusted loopback origin is stored.
Status authorize_command(App& app, const platform::Window& caller);

// The stricter check: exactly the expected window, showing bundled content.
Status require_bundled_principal(const platform::Window& caller, std::string_view expected_label);

// http on exactly 127.0.0.1 with no user name or password; port, path, query and fragment free.
bool is_trusted_loopback_url(const Url& url);

// Both trusted loopback addresses with the same scheme, host and port.
bool same_trusted_origin(const Url& workspace, const Url& target);

// The navigation hook of `runtime-workspace`: keeps the window on the origin it was opened on.
bool guard_workspace_navigation(const Url& workspace, std::string_view target);

}  // namespace quenlark
