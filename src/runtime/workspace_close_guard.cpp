#include "runtime/workspace_close_guard.h"

namespace quenlark {

void install_workspace_close_guard(App& app, const std::shared_ptr<platform::Window>& workspace) {
  // The close guard itself comes with the save-before-close handshake; until then a workspace
  // closes as any window does, and this is where the guard will be attached to it.
  (void)app;
  (void)workspace;
}

}  // namespace quenlark
