#pragma once

#include "core/timings.h"

namespace quenlark {

class App;

// The polite stop for good, sent on the application's exit events: writes the shutdown line
// once per stop, however often it is called, and forces nothing. A poisoned runtime slot ends
// the caller with a panic.
void send_runtime_shutdown(App& app);

// The orderly stop before the host exits, run as a task: asks the runtime to stop, waits a
// bounded time, forces the stop, records how it went and exits the application with code 0
// whatever happened on the way. The two flags are the outcome of the pages' save.
void shutdown_runtime_for_exit(App& app, bool autosave_completed, bool autosave_timed_out);

// The longest shutdown_runtime_for_exit waits for the runtime with these timings, the forced
// stop's wait included.
milliseconds longest_exit_stop(const Timings& timings);

// Asks the event loop to end the application with `code`; without a loop left to ask, ends the
// process at once.
void exit_application(App& app, int code);

}  // namespace quenlark
