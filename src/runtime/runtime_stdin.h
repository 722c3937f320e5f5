#pragma once

#include <optional>
#include <string_view>

#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "shared/runtime_child.h"

namespace quenlark {

class App;

// Asks the runtime to stop by itself: not JSON, no contract, no carriage return.
inline constexpr std::string_view kRuntimeShutdownLine = "shutdown\n";

// The lock of the runtime slot, held by every writer of the runtime's standard input so that no
// two lines ever interleave.
using RuntimeSlotGuard = Guarded<std::optional<RuntimeChild>>::Guard;

// Writes one whole line to the runtime registered in `slot`, which must hold one.
Status write_runtime_line(const RuntimeSlotGuard& slot, std::string_view line);

// Sends one control message (an action batch) to the registered runtime as one line.
Status relay_control_response(App& app, const json& message);

}  // namespace quenlark
