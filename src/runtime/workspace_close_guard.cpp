/*
 * Hands a new workspace window to the same close guard that the launcher uses.
 */
#include "runtime/workspace_close_guard.h"

#include "runtime/close_guard.h"

namespace quenlark {

void install_workspace_close_guard(App& app, const std::shared_ptr<platform::Window>& workspace) {
  install_close_guard(app, workspace);
}

}  // namespace quenlark
