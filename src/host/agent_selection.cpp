#include "host/agent_selection.h"

#include <optional>

#include "core/url.h"
#include "core/white_space.h"
#include "host/agent_catalog.h"
#include "runtime/runtime_process_control.h"
#include "runtime/supervisor_start.h"
#include "shared/app.h"
#include "shared/command_authorization.h"
#include "shared/kept_runtime_event.h"
#include "shared/window_labels.h"
#include "windows/window_operations.h"

namespace quenlark {
namespace {

constexpr const char* status_current = "current";
constexpr const char* status_switching = "switching";

// True when the agent already runs; the agent state unavailable is an error.
Result<bool> is_active_agent(DesktopRuntime& desktop, const std::string& id) {
  auto active = desktop.active_agent.lock();
  if (active.poisoned()) return fail(unavailable::agent_state);
  return *active == id;
}

Status store_requested_agent(DesktopRuntime& desktop, const std::string& id) {
  auto requested = desktop.requested_agent.lock();
  if (requested.poisoned()) return fail(unavailable::agent_state);
  *requested = id;
  return ok();
}

Result<bool> holds_runtime(DesktopRuntime& desktop) {
  auto slot = desktop.runtime_slot.lock();
  if (slot.poisoned()) return fail(unavailable::runtime_state);
  return slot->has_value();
}

}  // namespace

ordered_json to_json(const AgentSelection& selection) {
  return ordered_json{{"status", selection.status}, {"agent_id", selection.agent_id}};
}

Result<AgentSelection> select_agent(App& app, const platform::Window& caller, std::string_view agent_id) {
  if (auto admitted = authorize_command(app, caller); !admitted) return fail(admitted.error());
  const std::string requested(trim_white_space(agent_id));
  auto catalog = validate_agent_catalog(embedded_agent_catalog_text(), agent_registry_base());
  if (!catalog) return fail(catalog.error());
  auto agent = runnable_catalog_agent(*catalog, requested);
  if (!agent) return fail(agent.error());

  DesktopRuntime& desktop = app.desktop();
  auto active = is_active_agent(desktop, agent->id);
  if (!active) return fail(active.error());
  if (*active) return AgentSelection{status_current, agent->id};

  // From here on the switch is under way: what is set stays set when a later step fails, and
  // the supervisor's next launch takes it up.
  if (auto stored = store_requested_agent(desktop, agent->id); !stored) return fail(stored.error());
  desktop.restart_requested.store(true);
  desktop.announce_agent.store(true);
  // Before the stop or the start, so the first event of the new start is kept, not forgotten.
  forget_kept_runtime_event(app.desktop());
  auto held = holds_runtime(desktop);
  if (!held) return fail(held.error());
  // A supervisor that runs but holds no runtime yet is left alone: its next launch takes the
  // request, as the one without a supervisor does.
  const Status restarted = *held ? stop_runtime(app) : start_runtime_supervisor(app);
  if (!restarted) return fail(restarted.error());

  navigate_agent_switch(app, agent->id);
  return AgentSelection{status_switching, agent->id};
}

void navigate_agent_switch(App& app, std::string_view agent_id) {
  show_launcher_in_place_of_workspace(app, [agent_id](const std::string& launcher_url) -> std::optional<std::string> {
    auto switch_url = agent_switch_url(launcher_url, agent_id);
    if (!switch_url) return std::nullopt;
    return *switch_url;
  });
}

Result<std::string> agent_switch_url(std::string_view launcher_url, std::string_view agent_id) {
  auto url = Url::parse(launcher_url);
  if (!url) return fail(url.error());
  set_query_pairs(*url, {{"desktop", "switching"}, {"agent", std::string(agent_id)}});
  return url->href();
}

}  // namespace quenlark
