/*
 * Builds the spawn request for one launch attempt. It carries the plan's executable and file,
 * desktop arguments with the resource root, and three environment variables: the agent, the launch
 * nonce and the serialised artifact binding.
 */
#include "runtime/runtime_launch_command.h"

#include "runtime/launch_security_records.h"

namespace quenlark {

platform::SpawnRequest runtime_spawn_request(const RuntimeLaunchPlan& plan, std::string_view agent,
                                             const std::filesystem::path& resource_root) {
  return {plan.executable_path,
          {"--desktop", "--resource-root", resource_root.string()},
          {{"QUENLARK_AGENT_HARNESS", std::string(agent)},
           {"QUENLARK_RUNTIME_LAUNCH_NONCE", plan.launch_nonce},
           {"QUENLARK_RUNTIME_ARTIFACT_BINDING", write_runtime_artifact_binding(plan.binding)}},
          plan.executable_file};
}

}  // namespace quenlark
