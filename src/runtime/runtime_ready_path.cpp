#include "runtime/runtime_ready_path.h"

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "actions/action_batch.h"
#include "actions/action_journal.h"
#include "actions/native_action.h"
#include "context/product_info.h"
#include "core/url.h"
#include "diagnostics/acceptance_proof.h"
#include "diagnostics/installed_app_ready.h"
#include "diagnostics/startup_proof.h"
#include "runtime/launch_attestation.h"
#include "runtime/ready_proofs.h"
#include "runtime/runtime_page_events.h"
#include "runtime/runtime_stdin.h"
#include "runtime/runtime_supervisor_state.h"
#include "runtime/workspace_window.h"
#include "shared/app.h"
#include "shared/command_authorization.h"

namespace quenlark {
namespace {

constexpr const char* kUnsafeLaunchAddress = "The local runtime returned an unsafe launch address.";

void record_recovery_failure(App& app, json body) {
  body["status"] = "failed";
  (void)record_action(app.desktop().action_journal, app.clock(), native_action_type::recovery_attempted,
                      std::move(body));
}

// One control line per batch, in order; the first that cannot be sent ends the delivery.
void deliver_action_journal(App& app) {
  auto batches = next_action_batches(app.desktop().action_journal);
  if (!batches) return record_recovery_failure(app, json{{"stage", "batch_assembly"}});
  for (const ActionBatch& batch : *batches) {
    if (auto sent = relay_control_response(app, action_batch_control_message(batch)); !sent)
      return record_recovery_failure(app, json{{"stage", "control_transfer"}, {"reason", sent.error()}});
  }
}

// The runtime's address, made the workspace's: the agent is announced to the page when asked.
std::string workspace_url_for(RuntimeSupervisor& supervisor, Url address) {
  if (take_flag(supervisor.app.desktop().announce_agent)) append_query_pair(address, "agent", supervisor.launch_agent);
  return address.href();
}

void write_proofs_and_open_workspace(RuntimeSupervisor& supervisor, const std::string& workspace_url) {
  App& app = supervisor.app;
  if (auto proof = record_startup_proof(app.desktop(), app.clock(), runtime_ready_milestone); !proof)
    std::cerr << "Quenlark startup proof failed: " << proof.error() << '\n';
  if (auto proof = record_acceptance_proof(app.desktop(), app.clock(), product_version_text, "desktop_ready"); !proof)
    std::cerr << "Quenlark acceptance proof failed: " << proof.error() << '\n';
  if (const char* ready_file = std::getenv(install_smoke_ready_variable)) {
    if (auto written = write_install_smoke_ready(app, ready_file, workspace_url); !written)
      std::cerr << "Quenlark installed-app smoke contract failed: " << written.error() << '\n';
    return;
  }
  open_workspace_window(supervisor, workspace_url);
}

}  // namespace

ReadyOutcome handle_ready_line(RuntimeSupervisor& supervisor, const RuntimeLine& line) {
  if (supervisor.attested) return ReadyOutcome::stale_or_invalid_evidence;
  if (!verify_launch_attestation(line.attestation, supervisor.launch_plan) ||
      !verify_runtime_unchanged(supervisor.launch_plan))
    return ReadyOutcome::stale_or_invalid_evidence;
  supervisor.attested = true;

  App& app = supervisor.app;
  DesktopRuntime& desktop = app.desktop();
  (void)record_action(desktop.action_journal, app.clock(), native_action_type::startup_phase,
                      json{{"status", "passed"}, {"stage", "runtime_ready"}, {"attempt", supervisor.attempt}});
  deliver_action_journal(app);

  // An attested runtime without a usable address keeps running with no workspace. Nothing is
  // sent to the pages: `fatal` would tell them the supervisor gave up, and it has not. An
  // unusable address is only kept as the error the pages see if this runtime ends.
  if (!line.url) return ReadyOutcome::go_on;
  auto address = Url::parse(*line.url);
  if (!address || !is_trusted_loopback_url(*address)) {
    supervisor.last_error = kUnsafeLaunchAddress;
    return ReadyOutcome::go_on;
  }
  *lock_active_agent_state(desktop) = supervisor.launch_agent;
  const std::string workspace_url = workspace_url_for(supervisor, std::move(*address));
  *lock_trusted_origin_state(desktop) = workspace_url;
  emit_runtime_event(app, "starting", json{{"attempt", supervisor.attempt}, {"stage", "opening_agent"}});
  write_proofs_and_open_workspace(supervisor, workspace_url);
  return ReadyOutcome::go_on;
}

}  // namespace quenlark
