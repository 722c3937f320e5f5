/*
 * Takes page heartbeats: renderer_heartbeat authorizes the calling window, stamps the receive time
 * and passes the snapshot to accept_renderer_heartbeat. That function updates the label's recovery
 * registration under the registry lock and may hand back the snapshot a reloaded page should
 * restore. to_json shapes that answer for the page.
 */
#include "windows/renderer_heartbeat.h"

#include "shared/app.h"
#include "shared/command_authorization.h"
#include "shared/window_labels.h"

namespace quenlark {
namespace {

// The workspace passes general command authorization, the launcher label needs its bundled
// principal, and any other label is refused as having no principal.
Status authorize_heartbeat(App& app, const platform::Window& caller) {
  if (caller.label() == runtime_workspace_label) return authorize_command(app, caller);
  if (caller.label() == agent_control_label) return require_bundled_principal(caller, agent_control_label);
  return fail(principal_unavailable_text);
}

}  // namespace

ordered_json to_json(const HeartbeatResult& result) {
  ordered_json answer = ordered_json::object();
  // An absent restore is written as an explicit null, so the key is always present.
  answer["restore"] = result.restore ? to_json(*result.restore) : ordered_json(nullptr);
  return answer;
}

Result<HeartbeatResult> renderer_heartbeat(App& app, const platform::Window& caller, std::uint64_t page,
                                           RendererRecoverySnapshot snapshot) {
  if (auto allowed = authorize_heartbeat(app, caller); !allowed) return fail(allowed.error());
  // Stamped after authorization, before the registry lock is taken.
  const MonotonicInstant heard_at = app.clock().monotonic_now();
  auto restore = accept_renderer_heartbeat(app.desktop(), caller.label(), page, std::move(snapshot), heard_at);
  if (!restore) return fail(restore.error());
  return HeartbeatResult{std::move(*restore)};
}

Result<std::optional<RendererRecoverySnapshot>> accept_renderer_heartbeat(DesktopRuntime& runtime,
                                                                          std::string_view label,
                                                                          std::uint64_t page,
                                                                          RendererRecoverySnapshot snapshot,
                                                                          MonotonicInstant heard_at) {
  // Validation comes before the lock, so an invalid snapshot touches no registration.
  if (auto valid = validate_renderer_snapshot(snapshot); !valid) return fail(valid.error());

  auto registry = runtime.renderer_recovery.lock();
  // A poisoned registry refuses the heartbeat and changes nothing.
  if (registry.poisoned()) return fail(unavailable::renderer_recovery);
  const auto found = registry->registrations.find(label);
  if (found == registry->registrations.end()) return fail(renderer_not_registered_text);
  RendererRegistration& registration = found->second;
  // Once exhausted, heartbeats are refused and no longer refresh last_seen.
  if (registration.exhausted) return fail(renderer_budget_exhausted_text);
  // Sent before the reload took its page away; the snapshot is for the page that replaces it.
  if (registration.restore_pending && page <= registration.replaced_page)
    return std::optional<RendererRecoverySnapshot>();

  // A newer last_seen makes any watchdog report holding the older instant stale, and
  // heartbeat_seen lets the watchdog judge this page. Example: with replaced_page 7, page 7's
  // heartbeat returned above, and page 8's arrives here.
  registration.last_seen = heard_at;
  registration.heartbeat_seen = true;
  if (registration.restore_pending) {
    // The reloaded page gets back what it had before; what it sends now is its empty start.
    registration.restore_pending = false;
    // The stored snapshot is copied out and stays in the registration; the snapshot just received
    // is dropped.
    return registration.snapshot;
  }
  // With no restore pending, the newest snapshot replaces the stored one and the answer is empty.
  registration.snapshot = std::move(snapshot);
  return std::optional<RendererRecoverySnapshot>();
}

}  // namespace quenlark
