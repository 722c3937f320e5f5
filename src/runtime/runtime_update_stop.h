#pragma once

#include "core/result.h"
#include "core/timings.h"

namespace quenlark {

class App;

inline constexpr const char* kRuntimeNotStoppedForUpdate = "Quenlark's local runtime did not stop in time for the update.";

// The stop before an update's installer starts: marks the host as stopping its runtime, asks
// the runtime to stop (at once by force when the line cannot be written), waits up to 80 polls,
// forces the stop and waits up to 20 more polls for the supervisor to end. Success once nothing
// runs. On failure the host stays marked as stopping; only a new supervisor clears that.
Status stop_runtime_for_update(App& app);

// The longest stop_runtime_for_update waits for the runtime with these timings, the forced
// stop's wait included.
milliseconds longest_update_stop(const Timings& timings);

}  // namespace quenlark
