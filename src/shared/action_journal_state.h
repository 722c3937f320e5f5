#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/guarded.h"
#include "core/json.h"

namespace quenlark {

// Consecutive pending envelopes, oldest first, delivered to the runtime under one id.
struct ActionBatch {
  std::string batch_id;
  std::vector<json> actions;
};

inline constexpr std::string_view kActionJournalUnavailable = "native Action state is unavailable";

// The journal of native runtime actions; closed (no file, nothing pending) until opened. Every
// pending envelope also sits in the file at `path` as a frame, in the same order.
struct ActionJournalState {
  std::vector<json> pending;
  std::optional<std::filesystem::path> path;
  std::string session_id;
  std::optional<std::string> last_action_id;
  std::optional<MonotonicInstant> opened_at;
  std::uint64_t recorded_bytes = 0;
  std::uint64_t causal_counter = 0;
  bool gap_recorded = false;
  // A full commit empties the file instead of removing it (see RecoveredJournal).
  bool keep_file_when_committed = false;
  // Actions that belong ahead of the frames of the file at `path` and that the start could not
  // write (see RecoveredJournal): they are written with the file's frames as a whole at the first
  // chance, and only then pending; until then no delivery is cut. `recorded_bytes` does not count
  // them, `causal_counter` does.
  std::vector<json> unwritten;

  // The delivery handed to runtimes and not yet fully acknowledged.
  std::optional<std::vector<ActionBatch>> in_flight_batches;
  std::set<std::string> in_flight_batch_ids;
  std::set<std::string> acknowledged_batch_ids;
  std::size_t in_flight_action_count = 0;
};

struct ActionJournal {
  Guarded<ActionJournalState> state;
};

}  // namespace quenlark
