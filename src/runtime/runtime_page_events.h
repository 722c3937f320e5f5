#pragma once

#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "platform/window_system.h"

namespace quenlark {

class App;

inline constexpr std::string_view runtime_page_event = "quenlark-runtime";

// Tells every page what happened to the runtime: the payload's members (none when it is not an
// object) with `event` set to the name. A failed emission is ignored.
void emit_runtime_event(App& app, std::string_view event, const json& payload);

// Tells a page that has just started to listen what the pages were told last, so that a page
// that listens late still learns how the runtime's start ended. Main thread: the runtime's
// next event reaches the page after this one.
void repeat_last_runtime_event(App& app, platform::Window& listener);

// Forgets what the pages were told last, when that tells nothing of the start now under way: a
// launcher brought back for another agent must not be told the replaced runtime's state.
void forget_last_runtime_event(App& app);

// Shows a freshly built workspace in place of the launcher, once per launch.
Status present_workspace(App& app, platform::Window& workspace);

}  // namespace quenlark
