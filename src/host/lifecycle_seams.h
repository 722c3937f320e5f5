#pragma once

#include <memory>
#include <string_view>

#include "core/result.h"
#include "platform/window_system.h"

namespace quenlark {

class App;

// Where the host's start-up and shutdown hand over to work of other subsystems. Each of these
// is the single place that work plugs into; until it does, the function here does nothing and
// says so, and none of them reports work as done that it did not do.

// The startup proof's look at every page load of `agent-control`.
void on_agent_control_page_load(App& app, std::string_view url, platform::PageLoadStage stage);

}  // namespace quenlark
