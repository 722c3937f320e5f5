#pragma once

#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "platform/window_system.h"

namespace quenlark {

class App;

// The framework's own page commands that the command table grants (`plugin:<catalog>|<name>`).
// Each acts on the window whose web view called it, never on one the request names.
inline constexpr std::string_view minimize_command = "plugin:window|minimize";
inline constexpr std::string_view close_command = "plugin:window|close";
inline constexpr std::string_view is_maximized_command = "plugin:window|is_maximized";
inline constexpr std::string_view toggle_maximize_command = "plugin:window|toggle_maximize";
inline constexpr std::string_view start_dragging_command = "plugin:window|start_dragging";
inline constexpr std::string_view listen_command = "plugin:event|listen";
inline constexpr std::string_view get_current_command = "plugin:deep-link|get_current";

// Longest event name a page may listen for.
inline constexpr std::size_t max_event_name_bytes = 256;

// Answers the call when it names one of these commands and gives true; false leaves it to the
// caller. They run on the main thread, where window operations run.
bool dispatch_framework_command(App& app, const platform::CommandCall& call,
                                const platform::CommandReply& reply);

// `plugin:event|listen`: a new listener id for an event name of letters, digits, '-', '/', ':'
// and '_'. The page keeps its listener itself, under the `handler` number it sends along; every
// page event reaches every window, and only a listener's catching up goes to that one handler.
Result<std::uint64_t> listen_for_event(App& app, std::string_view event);

// `plugin:window|toggle_maximize`.
Status toggle_maximize(platform::Window& window);

}  // namespace quenlark
