#pragma once

#include <string>

#include "update/updater_failure.h"

namespace quenlark {

inline constexpr const char* kUpdaterNotPrepared = "Quenlark could not prepare its updater.";
inline constexpr const char* kUpdateServiceTooSlow = "The update service took too long to respond.";
inline constexpr const char* kUpdateNotVerified = "Quenlark could not verify the downloaded update.";

// The one sentence the page gets for a failure of the update client during an install; the
// client's own words never reach the page.
std::string install_error_text(const UpdaterFailure& failure);

}  // namespace quenlark
