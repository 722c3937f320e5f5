#pragma once

#include <deque>
#include <filesystem>
#include <optional>

#include "core/clock.h"
#include "core/guarded.h"
#include "core/json.h"

namespace quenlark {

struct DiagnosticEvent {
  json value;
};

// The diagnostics state: where the log lives, the recent events and the start instant.
struct DiagnosticsStore {
  explicit DiagnosticsStore(MonotonicInstant started) : started_at(started) {}

  Guarded<std::optional<std::filesystem::path>> directory;
  Guarded<std::deque<DiagnosticEvent>> history;
  MonotonicInstant started_at;
};

}  // namespace quenlark
