#pragma once

#include "platform/window_system.h"

namespace quenlark {

class App;

// The one handler of every page command that the command gate admitted: decodes the arguments,
// runs the body on the main thread or as a task, and answers the page exactly once, also when the
// name is not a command of this host ("Command <name> not found"); it then returns false.
bool dispatch_command(App& app, platform::CommandCall call, const platform::CommandReply& reply);

}  // namespace quenlark
