#pragma once

#include <optional>

#include "core/result.h"
#include "platform/window_system.h"

namespace quenlark {

class App;

// Starts the runtime supervisor unless one runs already; success means one runs.
Status start_runtime_supervisor(App& app);

// The launcher's restart: the running supervisor relaunches at once with fresh attempts, or a
// new one starts. With `open_directory` the host goes back to the bundled agent without
// announcing it to the next workspace.
Status restart_runtime(App& app, const platform::Window& caller, std::optional<bool> open_directory);

}  // namespace quenlark
