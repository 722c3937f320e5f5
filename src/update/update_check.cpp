/*
 * Runs an update check for a window and turns its outcome into a fixed JSON record.
 * check_for_update authorises the caller, builds an updater client, asks it for an offered
 * release, and maps either the build error or the check outcome onto one UpdateCheckStatus. The
 * token, the reason and the user-facing message in the record all come from that status, so every
 * record with the same status carries the same texts; only an available release adds a version and
 * notes. A diagnostic event is recorded when the check starts and again with the final status
 * token.
 */
#include "update/update_check.h"

#include "diagnostics/diagnostics_store.h"
#include "shared/app.h"
#include "shared/command_authorization.h"

namespace quenlark {
namespace {

void record_check_step(App& app, std::string_view status) {
  record_diagnostic_event(app.desktop().diagnostics_store, "update", "check", status, json::object());
}

UpdateCheckResult with_status(UpdateCheckStatus status) { return {.status = status, .release = std::nullopt}; }

}  // namespace

// The return after the switch covers values outside the enumerators, e.g. from a cast, and reports
// them as temporarily unavailable.
std::string_view update_check_status_token(UpdateCheckStatus status) {
  switch (status) {
    case UpdateCheckStatus::available: return "available";
    case UpdateCheckStatus::no_update: return "no_update";
    case UpdateCheckStatus::channel_unavailable: return "channel_unavailable";
    case UpdateCheckStatus::invalid_release: return "invalid_release";
    case UpdateCheckStatus::offline: return "offline";
    case UpdateCheckStatus::temporarily_unavailable: return "temporarily_unavailable";
  }
  return "temporarily_unavailable";
}

std::string_view update_check_reason(UpdateCheckStatus status) {
  switch (status) {
    case UpdateCheckStatus::available: return "newer_version";
    case UpdateCheckStatus::no_update: return "current_or_not_offered";
    case UpdateCheckStatus::channel_unavailable: return "updater_not_configured";
    case UpdateCheckStatus::invalid_release: return "release_contract_invalid";
    case UpdateCheckStatus::offline: return "network_unavailable";
    case UpdateCheckStatus::temporarily_unavailable: return "update_service_unavailable";
  }
  return "update_service_unavailable";
}

// The two statuses without a message render message as JSON null in the record.
std::optional<std::string_view> update_check_message(UpdateCheckStatus status) {
  switch (status) {
    case UpdateCheckStatus::available:
    case UpdateCheckStatus::no_update:
      return std::nullopt;
    case UpdateCheckStatus::channel_unavailable: return "Update checks are not configured for this build.";
    case UpdateCheckStatus::invalid_release: return "The update service returned a release Quenlark could not verify.";
    case UpdateCheckStatus::offline: return "Quenlark could not reach the update service.";
    case UpdateCheckStatus::temporarily_unavailable: return "The update service is temporarily unavailable.";
  }
  return std::nullopt;
}

// Format, version, platform and URL problems count as an invalid release, transport failures split
// on whether the connection itself failed, and signature, package-format and other failures count
// as the service being temporarily unavailable.
UpdateCheckStatus update_check_status_for(const UpdaterFailure& failure) {
  switch (failure.kind) {
    case UpdaterFailureKind::no_endpoints:
      return UpdateCheckStatus::channel_unavailable;
    case UpdaterFailureKind::version_unreadable:
    case UpdaterFailureKind::release_document_unreadable:
    case UpdaterFailureKind::unsupported_architecture:
    case UpdaterFailureKind::unsupported_operating_system:
    case UpdaterFailureKind::url_unreadable:
    case UpdaterFailureKind::platform_entry_missing:
    case UpdaterFailureKind::fallback_platform_entries_missing:
    case UpdaterFailureKind::insecure_endpoint:
      return UpdateCheckStatus::invalid_release;
    case UpdaterFailureKind::transport_failure:
      // A set connection_failure means the service could not be reached, so the status is offline;
      // a service that was reached but failed is temporarily unavailable.
      return failure.connection_failure ? UpdateCheckStatus::offline : UpdateCheckStatus::temporarily_unavailable;
    case UpdaterFailureKind::download_failure:
      return UpdateCheckStatus::offline;
    case UpdaterFailureKind::signature_rejected:
    case UpdaterFailureKind::signature_undecodable:
    case UpdaterFailureKind::invalid_package_format:
    case UpdaterFailureKind::other:
      return UpdateCheckStatus::temporarily_unavailable;
  }
  return UpdateCheckStatus::temporarily_unavailable;
}

UpdateCheckResult update_check_result_for(const UpdaterBuildError& error) {
  // A missing installation id is reported as temporarily unavailable without looking at the build
  // error's failure.
  if (error.kind == UpdaterBuildError::Kind::installation_id_unavailable)
    return with_status(UpdateCheckStatus::temporarily_unavailable);
  return with_status(update_check_status_for(error.failure));
}

UpdateCheckResult update_check_result_for(const UpdaterResult<std::optional<OfferedRelease>>& outcome) {
  if (!outcome) return with_status(update_check_status_for(outcome.error()));
  // An empty optional means no release is offered, which maps to no_update.
  if (!*outcome) return with_status(UpdateCheckStatus::no_update);
  const OfferedRelease& offered = **outcome;
  std::optional<std::string> notes;
  // Notes longer than max_release_notes_bytes are dropped entirely rather than shortened, and the
  // release is still reported as available.
  if (offered.notes && offered.notes->size() <= max_release_notes_bytes) notes = offered.notes;
  return {.status = UpdateCheckStatus::available, .release = UpdateRelease{offered.version_text, std::move(notes)}};
}

ordered_json write_update_release(const UpdateRelease& release) {
  ordered_json record = ordered_json::object();
  record["version"] = release.version;
  // Absent notes are written as JSON null rather than an omitted key, so the record always has
  // both keys.
  record["notes"] = release.notes ? ordered_json(*release.notes) : ordered_json(nullptr);
  return record;
}

ordered_json write_update_check_message(UpdateCheckStatus status) {
  const auto message = update_check_message(status);
  return message ? ordered_json(std::string(*message)) : ordered_json(nullptr);
}

ordered_json write_update_check_result(const UpdateCheckResult& result) {
  ordered_json record = ordered_json::object();
  // ordered_json keeps insertion order, so the keys appear as contract, status, release, reason,
  // message.
  record["contract"] = update_check_contract;
  record["status"] = update_check_status_token(result.status);
  record["release"] = result.release ? write_update_release(*result.release) : ordered_json(nullptr);
  record["reason"] = update_check_reason(result.status);
  record["message"] = write_update_check_message(result.status);
  return record;
}

Result<ordered_json> check_for_update(App& app, const platform::Window& caller, std::stop_token stop) {
  if (auto admitted = authorize_command(app, caller); !admitted) return fail(admitted.error());
  record_check_step(app, "started");
  // The lambda lets the build failure, the check failure and the success path all produce one
  // result, which is then recorded and written the same way.
  const UpdateCheckResult result = [&] {
    // A fresh client is built for each check with the check timeout; if building fails, the result
    // comes from the build error and check is never called.
    auto client = build_updater(updater_environment(app), app.timings().update_check_timeout);
    if (!client) return update_check_result_for(client.error());
    return update_check_result_for(client->check(stop));
  }();
  // The second event carries the status token, e.g. "offline", as its status.
  record_check_step(app, update_check_status_token(result.status));
  return write_update_check_result(result);
}

}  // namespace quenlark
