#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "platform/window_system.h"

namespace quenlark {

class App;

// The answer of select_agent: `current` when the agent already runs and nothing changed,
// `switching` when a switch to it has been started.
struct AgentSelection {
  std::string status;
  std::string agent_id;
};

ordered_json to_json(const AgentSelection& selection);

// Runs the agent `agent_id` names (blanks around it ignored) if the compiled-in catalog allows
// it on this host: a switch stores it as the requested agent, has the runtime stopped (or the
// supervisor started) for a relaunch, and puts the launcher in its switching state.
Result<AgentSelection> select_agent(App& app, const platform::Window& caller, std::string_view agent_id);

// Takes the workspace away and shows the launcher page in its switching state for `agent_id`.
void navigate_agent_switch(App& app, std::string_view agent_id);

// The launcher page with its whole query replaced by `desktop=switching&agent=<id>`.
Result<std::string> agent_switch_url(std::string_view launcher_url, std::string_view agent_id);

}  // namespace quenlark
