#pragma once

#include <string_view>

namespace quenlark {

// The host's windows; each carries one web view labelled like the window.
inline constexpr std::string_view agent_control_label = "agent-control";
inline constexpr std::string_view runtime_workspace_label = "runtime-workspace";
inline constexpr std::string_view confirmation_label = "confirmation";

}  // namespace quenlark
