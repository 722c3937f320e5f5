#pragma once

#include <string_view>

namespace quenlark {

// The launcher page of `agent-control` in its starting mode; `shell` carries the host's version.
inline constexpr std::string_view launcher_page = "index.html?desktop=starting&shell=0.2.0-preview.31&ipc=3";
inline constexpr std::string_view entry_action_type = "runtime.process.entered";
inline constexpr std::string_view bundled_agent_id = "fabrin";

}  // namespace quenlark
