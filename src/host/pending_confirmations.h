/*
 * Declares the commands of the `confirmation` window, which look up a pending action by id and
 * decide it. The lookup and the plain decision take their store and clock directly, while approve
 * and reject take only the app and the calling window.
 */
#pragma once

#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "platform/window_system.h"
#include "shared/pending_confirmation.h"

namespace quenlark {

class App;

// Checks an id on its own, with no store, clock or caller involved.
Status validate_pending_action_id(std::string_view id);

// The commands of the `confirmation` window. The wall clock decides expiry.
Result<PendingActionView> get_pending_action(const platform::Window& caller,
                                             TrustedControlRuntime& store, const Clock& clock,
                                             std::string_view id);
// The decision arrives as text, and unlike the other commands no calling window is passed.
Result<PendingActionDecision> decide_pending_action(TrustedControlRuntime& store, const Clock& clock,
                                                    std::string_view decision, std::string_view id);
Result<PendingActionDecision> approve_pending_action(App& app, const platform::Window& caller,
                                                     std::string_view id);
Result<PendingActionDecision> reject_pending_action(App& app, const platform::Window& caller,
                                                    std::string_view id);

}  // namespace quenlark
