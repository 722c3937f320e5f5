#pragma once

#include <memory>

#include "context/capabilities.h"
#include "core/result.h"
#include "platform/window_system.h"

namespace quenlark {

// The first gate of every page command: admitted when a grant entry of the command fits the
// calling web view (or window) and the page it shows, otherwise refused with
// "Command <name> not allowed by ACL". Names are matched byte for byte.
Status check_command_access(const ResolvedCommandTable& table, const platform::CommandCall& call);

// Puts the gate in front of `handler`: a refused call is answered with the refusal and never
// reaches it.
platform::CommandHandler gate_command_handler(std::shared_ptr<const ResolvedCommandTable> table,
                                              platform::CommandHandler handler);

}  // namespace quenlark
