#pragma once

#include <string>
#include <string_view>

namespace quenlark {

class App;

// Takes the workspace away and shows the launcher page in `agent-control` where the workspace
// was. A poisoned origin or launcher lock ends the caller with a panic.
void return_to_launcher(App& app);

// An owned copy of `text`.
std::string copy_string(std::string_view text);

}  // namespace quenlark
