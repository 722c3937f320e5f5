#pragma once

#include <memory>

#include "platform/window_system.h"

namespace quenlark {

class App;

// Sends every close of a new workspace window through the save-before-close handshake, as the
// launcher's closes go.
void install_workspace_close_guard(App& app, const std::shared_ptr<platform::Window>& workspace);

}  // namespace quenlark
