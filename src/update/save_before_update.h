#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/window_system.h"

namespace quenlark {

class App;

inline constexpr std::string_view update_flush_requested_event = "quenlark://update-flush-requested";

// The install's request for a final save: asks every page and waits up to the flush deadline.
// Success means the pages saved everything in time.
Status request_update_flush(App& app, std::stop_token stop = {});

// The pages' answer to that request.
Result<bool> complete_update_flush(App& app, const platform::Window& caller, std::string_view request_id,
                                   bool flush_succeeded, bool flush_timed_out);

// Removes the pending request when it carries this id.
void clear_update_save_request(App& app, std::string_view request_id);

std::string updater_stopped_waiting_error();

}  // namespace quenlark
