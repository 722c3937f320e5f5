#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/channel.h"
#include "platform/process_shell.h"
#include "runtime/launch_plan.h"
#include "runtime/runtime_output_buffer.h"

namespace quenlark {

class App;

inline constexpr const char* kRuntimeStoppedUnexpectedly =
    "The selected agent's private workspace stopped unexpectedly.";

// Launches per task life, counted from the task's start or from the last requested restart.
inline constexpr std::uint8_t kRuntimeLaunchAttempts = 3;

// What the supervisor keeps across its waits. Only `attempt` and `last_error` outlive an attempt.
struct RuntimeSupervisor {
  App& app;
  std::filesystem::path resource_root;
  std::uint8_t attempt = 0;
  std::string last_error = kRuntimeStoppedUnexpectedly;
  std::string launch_agent;
  RuntimeLaunchPlan launch_plan;
  std::string binding_json;
  std::shared_ptr<Channel<platform::ProcessEvent>> runtime_events;
  RuntimeOutputBuffer stdout_pending;
  bool attested = false;
  bool exited = false;
};

}  // namespace quenlark
