/*
 * Puts the launcher page back in agent-control, and supplies an owned-string helper.
 */
#include "runtime/return_to_launcher.h"

#include "shared/app.h"
#include "windows/window_operations.h"

namespace quenlark {

void return_to_launcher(App& app) {
  // The identity mapping loads the launcher URL unchanged.
  show_launcher_in_place_of_workspace(app, [](const std::string& launcher_url) { return launcher_url; });
}

std::string copy_string(std::string_view text) { return std::string(text); }

}  // namespace quenlark
