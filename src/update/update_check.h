#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "platform/window_system.h"
#include "update/build_updater.h"
#include "update/update_client.h"

namespace quenlark {

class App;

inline constexpr std::string_view update_check_contract = "quenlark.desktop-update-check.v1";
// Longer notes are not sent; the page shows the version alone.
inline constexpr std::size_t max_release_notes_bytes = 16384;

enum class UpdateCheckStatus {
  available,
  no_update,
  channel_unavailable,
  invalid_release,
  offline,
  temporarily_unavailable,
};

struct UpdateRelease {
  std::string version;
  std::optional<std::string> notes;
};

// The answer of a check; the reason and the message follow from the status.
struct UpdateCheckResult {
  UpdateCheckStatus status = UpdateCheckStatus::temporarily_unavailable;
  std::optional<UpdateRelease> release;  // only with `available`
};

std::string_view update_check_status_token(UpdateCheckStatus status);
std::string_view update_check_reason(UpdateCheckStatus status);
std::optional<std::string_view> update_check_message(UpdateCheckStatus status);

// The status a failure of the client's build or of its check reports.
UpdateCheckStatus update_check_status_for(const UpdaterFailure& failure);
UpdateCheckResult update_check_result_for(const UpdaterBuildError& error);
UpdateCheckResult update_check_result_for(const UpdaterResult<std::optional<OfferedRelease>>& outcome);

// {"contract", "status", "release", "reason", "message"}, in that order.
ordered_json write_update_check_result(const UpdateCheckResult& result);
ordered_json write_update_release(const UpdateRelease& release);
ordered_json write_update_check_message(UpdateCheckStatus status);

// The page command: asks the update service whether a newer release is offered. Every outcome
// of the service, the configuration or the installation id is a record; only a refused caller
// gets an error.
Result<ordered_json> check_for_update(App& app, const platform::Window& caller, std::stop_token stop = {});

}  // namespace quenlark
