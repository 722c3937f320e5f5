#pragma once

#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "platform/window_system.h"

namespace quenlark {

class App;

inline constexpr std::string_view runtime_page_event = "quenlark-runtime";

// Tells every page what happened to the runtime: the payload's members (none when it is not an
// object) with `event` set to the name. A failed emission is ignored. The message is kept and
// sent in one step of the window thread, the thread that also catches new listeners up, so a
// listener hears each message either as it is sent or as the one kept, never both.
void emit_runtime_event(App& app, std::string_view event, const json& payload);

// Main thread: hands what the pages were told last to the one listener the page has just added
// (the handler it named when it began to listen), so that a page that listens late still learns
// how the runtime's start ended. The page's other listeners have heard it already.
void catch_up_runtime_listener(App& app, platform::Window& page, std::uint64_t listener);

// Shows a freshly built workspace in place of the launcher, once per launch.
Status present_workspace(App& app, platform::Window& workspace);

}  // namespace quenlark
