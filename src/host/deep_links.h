#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "shared/app_settings.h"
#include "shared/current_deep_links.h"

namespace quenlark {

class App;

// Links of the host's own scheme (`deep_link_scheme` of the settings), handed to the program by the desktop (a start with the link as
// its first argument, or a later start that forwards it). The pages read them; the host only
// checks, keeps and passes them on.
// Sent to every page with the current links, a list of texts, when a link arrives.
inline constexpr std::string_view deep_link_event = "quenlark://deep-link";
inline constexpr std::size_t max_deep_link_bytes = 4096;

// The link as the host keeps it (the URL parser's serialisation), or the reason it is refused:
// a diagnostics token that never carries any of the link's text.
struct DeepLinkCheck {
  std::optional<std::string> link;
  std::string_view refusal;
};
DeepLinkCheck check_deep_link(std::string_view text);

// Takes the link a start carries as its first argument. A link of the scheme becomes the current
// links and goes to the pages; anything else is refused with a diagnostics event and goes
// nowhere. A start without arguments brings no link.
void receive_launch_link(App& app, const std::vector<std::string>& arguments);

// `plugin:deep-link|get_current`: the current links, or null when none has come.
ordered_json current_deep_links(App& app);

}  // namespace quenlark
