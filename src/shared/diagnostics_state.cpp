/*
 * Builds the diagnostics store and reads wall-clock Unix milliseconds through a given clock.
 */
#include "shared/diagnostics_state.h"

namespace quenlark {

DiagnosticsStore::DiagnosticsStore(MonotonicInstant started, const Clock& clock)
    : started_at(started), clock(clock) {}

const Clock& DiagnosticsStore::system_clock() {
  // A function-local static, so every store built with the default clock shares this one.
  static const SystemClock clock;
  return clock;
}

std::uint64_t now_unix_ms(const Clock& clock) { return unix_ms(clock.wall_now()); }

}  // namespace quenlark
