#pragma once

#include <string>

namespace stand_in {

// Serves the workspace page of the support directory on 127.0.0.1 from a thread of its own and
// gives its address, or an empty text when no port could be had.
std::string serve_workspace_page();

}  // namespace stand_in
