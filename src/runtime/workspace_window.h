#pragma once

#include <string>

namespace quenlark {

struct RuntimeSupervisor;

// Opens `runtime-workspace` on the ready runtime's address in place of the launcher. The runtime
// keeps running whatever fails here; the failure becomes the supervisor's last error.
void open_workspace_window(RuntimeSupervisor& supervisor, const std::string& workspace_url);

}  // namespace quenlark
