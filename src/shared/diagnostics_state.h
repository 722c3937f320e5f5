#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/guarded.h"
#include "core/json.h"

namespace quenlark {

inline constexpr std::string_view diagnostics_contract = "quenlark.desktop-diagnostics.v1";
inline constexpr std::string_view event_log_name = "events.jsonl";
inline constexpr std::size_t breadcrumb_capacity = 128;
// The current log rotates before it would grow past this size.
inline constexpr std::uint64_t event_log_rotation_bytes = 262'144;
inline constexpr int rotated_event_logs = 3;
// The answer of diagnostics start-up and of the bundle export when the store's lock is poisoned.
inline constexpr const char* diagnostics_unavailable_text = "Quenlark diagnostics are unavailable.";

// One recorded step of the host. Its fields are in the order of the keys of a log line; the
// contract is the same for every event.
struct DiagnosticEvent {
  static constexpr std::string_view contract = diagnostics_contract;
  std::uint64_t recorded_unix_ms = 0;
  std::uint64_t uptime_ms = 0;
  std::string kind;
  std::string stage;
  std::string status;
  json details = json::object();
};

// The diagnostics state: where the log lives, the recent events and the start instant.
struct DiagnosticsStore {
  explicit DiagnosticsStore(MonotonicInstant started, const Clock& clock = system_clock());

  Guarded<std::optional<std::filesystem::path>> directory;
  Guarded<std::deque<DiagnosticEvent>> breadcrumbs;
  MonotonicInstant started_at;
  const Clock& clock;
  // Appends and rotations from different threads take turns, so lines never interleave and a
  // rotation never renames a file under a running append. Held without either lock above.
  GuardedSection event_log_files;

  static const Clock& system_clock();
};

// Milliseconds since the Unix epoch by the wall clock; 0 before it.
std::uint64_t now_unix_ms(const Clock& clock);

}  // namespace quenlark
