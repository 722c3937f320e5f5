#pragma once

#include <memory>

#include "context/app_context.h"
#include "platform/window_system.h"

namespace quenlark {

class App;

// The way of every page command into the host: the isolation frame's seal is opened, the
// command gate checks the caller (label and URL as its web view reports them), and only then
// the dispatcher runs the command. A command that arrives unsealed never reaches the gate.
platform::CommandHandler page_command_handler(App& app, std::shared_ptr<const AppContext> context);

// Where `agent-control` may go: the host's own content and its isolation frame. A link that
// leaves them is handed to the default browser as an external link instead. New windows are
// refused by the window system itself.
platform::NavigationPolicy page_navigation_policy(App& app, std::shared_ptr<const AppContext> context);

}  // namespace quenlark
