#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/guarded.h"
#include "core/timings.h"
#include "shared/renderer_registry.h"
#include "windows/renderer_recovery.h"

namespace quenlark {

class App;

struct StalledRenderer {
  std::string label;
  std::uint64_t generation = 0;
  // The last sign of life the watchdog saw.
  MonotonicInstant silent_since{};

  friend bool operator==(const StalledRenderer&, const StalledRenderer&) = default;
};

// What the watchdog asks of the window thread for a page it found silent.
RecoveryRequest stall_recovery_request(StalledRenderer stalled);

// Starts the one task that looks for silent pages every watchdog interval, until the first look
// that finds the runtime being stopped.
void spawn_renderer_recovery_watchdog(App& app);

// The registrations whose page has sent a heartbeat once, has not been given up, and has been
// silent for at least `stall_after` at `now`. A poisoned registry shows no stalls.
std::vector<StalledRenderer> collect_stalled_renderers(Guarded<RendererRegistry>& registry,
                                                       MonotonicInstant now, Milliseconds stall_after);

}  // namespace quenlark
