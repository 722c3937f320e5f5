#pragma once

#include <filesystem>
#include <string_view>

#include "platform/process_shell.h"
#include "runtime/launch_plan.h"

namespace quenlark {

// How a launch attempt starts the runtime: the plan's executable with "--desktop",
// "--resource-root" and the resource directory, and the agent, the nonce and the binding added
// to the host's environment. The standard streams are always pipes.
platform::SpawnRequest runtime_spawn_request(const RuntimeLaunchPlan& plan, std::string_view agent,
                                             const std::filesystem::path& resource_root);

}  // namespace quenlark
