#pragma once

#include <string_view>

#include "core/result.h"

namespace quenlark {

class App;

// The launcher page of `agent-control` in its starting mode; `shell` carries the host's version.
inline constexpr std::string_view launcher_page = "index.html?desktop=starting&shell=0.2.0-preview.31&ipc=3";
inline constexpr std::string_view entry_action_type = "runtime.process.entered";
inline constexpr std::string_view bundled_agent_id = "fabrin";

// Runs once when the event loop is ready: opens `agent-control` on the launcher page, puts the
// notification-area icon in place, opens diagnostics and the action journal, records the entry
// and starts the runtime. An error ends the program; nothing done before it is undone.
Status run_setup_hook(App& app);

}  // namespace quenlark
