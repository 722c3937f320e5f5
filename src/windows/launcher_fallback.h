#pragma once

namespace quenlark {

class App;

// Main thread: takes the workspace away and shows the launcher in `agent-control` with the
// query `desktop=recovery`. The runtime keeps running; nothing is reported. A poisoned origin or
// launcher lock ends the caller with a panic.
void fall_back_to_launcher(App& app);

}  // namespace quenlark
