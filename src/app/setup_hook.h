#pragma once

#include "core/result.h"
#include "shared/launcher_page.h"

namespace quenlark {

class App;

// Runs once when the event loop is ready: opens `agent-control` on the launcher page, puts the
// notification-area icon in place, opens diagnostics and the action journal, records the entry
// and starts the runtime. An error ends the program; nothing done before it is undone.
Status run_setup_hook(App& app);

}  // namespace quenlark
