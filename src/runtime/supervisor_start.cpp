/*
 * Starts the supervisor task at most once at a time, and turns the launcher's restart into either
 * a restart request to the running task or a fresh start. `supervisor_running` is the shared
 * claim: it is claimed here, given back here when no task can start, and otherwise cleared by the
 * task when it ends. A restart clears the workspace's trust and window first, then either sets
 * `restart_requested` and stops the current runtime, or starts a new supervisor.
 */
#include "runtime/supervisor_start.h"

#include <filesystem>

#include "actions/action_journal.h"
#include "actions/native_action.h"
#include "runtime/runtime_page_events.h"
#include "runtime/runtime_process_control.h"
#include "runtime/runtime_supervisor.h"
#include "shared/app.h"
#include "shared/command_authorization.h"
#include "shared/launcher_page.h"
#include "shared/window_labels.h"
#include "windows/window_operations.h"

namespace quenlark {

Status start_runtime_supervisor(App& app) {
  DesktopRuntime& desktop = app.desktop();
  // A claim that fails means a supervisor already holds the flag, which counts as success.
  if (!claim_flag(desktop.supervisor_running)) return ok();
  // Cleared only by the caller that wins the claim, so an earlier update stop's mark does not end
  // the new task at once.
  desktop.runtime_stopping.store(false);
  (void)record_action(desktop.action_journal, app.clock(), native_action_type::startup_phase,
                      json{{"status", "started"}, {"stage", "supervisor_start"}});
  std::optional<std::filesystem::path> resource_root = *lock_resource_path_state(desktop);
  if (!resource_root) {
    // No task was started, so the claim is given back here; otherwise later starts would be
    // refused.
    desktop.supervisor_running.store(false);
    return fail("Quenlark's resource directory is unavailable.");
  }
  // `app` is captured by reference, so the `App` must outlive the task.
  app.tasks().spawn("runtime supervisor", [&app, root = std::move(*resource_root)](std::stop_token stop) {
    supervise_runtime_task(app, root, std::move(stop));
  });
  return ok();
}

Status restart_runtime(App& app, const platform::Window& caller, std::optional<bool> open_directory) {
  if (auto allowed = require_bundled_principal(caller, agent_control_label); !allowed) return allowed;
  DesktopRuntime& desktop = app.desktop();
  const bool to_directory = open_directory.value_or(false);
  // Going back to the directory means the next workspace is not announced as the requested agent.
  desktop.announce_agent.store(!to_directory);
  desktop.workspace_presented.store(false);
  {
    auto origin = desktop.trusted_runtime_origin.lock();
    if (origin.poisoned()) return fail(unavailable::runtime_state);
    origin->reset();
  }
  close_workspace_window(app);
  if (to_directory) {
    auto agent = desktop.requested_agent.lock();
    if (agent.poisoned()) return fail(unavailable::agent_state);
    *agent = std::string(bundled_agent_id);
  }
  emit_runtime_event(app, "starting",
                     json{{"attempt", 1}, {"stage", to_directory ? "opening_agents" : "starting_runtime"}});
  // The running task picks up `restart_requested` when its runtime ends, and it relaunches with
  // fresh attempts.
  if (desktop.supervisor_running.load()) {
    desktop.restart_requested.store(true);
    return stop_runtime(app);
  }
  return start_runtime_supervisor(app);
}

}  // namespace quenlark
