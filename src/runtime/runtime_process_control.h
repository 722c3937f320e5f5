#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>

#include "core/result.h"
#include "shared/desktop_runtime.h"
#include "shared/runtime_child.h"

namespace quenlark {

class App;

inline constexpr const char* kProcessGroupNotStopped = "The system could not stop the runtime process group.";

// Makes `runtime` the registered runtime. One still registered is released, which ends whatever
// still runs in its job. A poisoned slot ends the caller with a panic.
void register_runtime_child(DesktopRuntime& desktop, RuntimeChild runtime);

// The registered runtime of launch `generation`, moved out of the slot; nothing when the slot is
// empty, holds a later launch or is poisoned, and the slot is then left as it was.
std::optional<RuntimeChild> take_runtime_child(DesktopRuntime& desktop, std::uint64_t generation);

// Ends the runtime's job and its process at once. Fails only when neither could be ended.
Status stop_runtime_process_group(RuntimeChild runtime);

// The stop before a restart: asks the registered runtime to stop and returns without waiting;
// the watchdog forces the stop of that launch when it outlives `Timings::stop_watchdog`. The
// caller has asked for the restart already, so the supervisor relaunches once the runtime ends.
Status stop_runtime(App& app);

// Ends the runtime of launch `generation` if it is still registered once the watchdog's time
// has passed; a runtime that ended in time, or a later launch, is left alone.
void watch_runtime_stop_task(App& app, std::uint64_t generation, std::stop_token stop);

}  // namespace quenlark
