#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "actions/action_batch.h"
#include "core/clock.h"
#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"

namespace quenlark {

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

  // The delivery handed to runtimes and not yet fully acknowledged.
  std::optional<std::vector<ActionBatch>> in_flight_batches;
  std::set<std::string> in_flight_batch_ids;
  std::set<std::string> acknowledged_batch_ids;
  std::size_t in_flight_action_count = 0;
};

struct ActionJournal {
  Guarded<ActionJournalState> state;
};

// Opens the journal at `path` (native-recovery.bin) and loads what an earlier run left in it.
// A faulty file is kept as it is and the journal moves to a fresh recovery file that starts
// with a collection gap.
Status open_action_journal(ActionJournal& journal, const std::filesystem::path& path, const Clock& clock);

// Appends one action to the file, flushed to the disk, and queues it: true when recorded, false
// when the journal is closed or full, or the reason it failed.
Result<bool> record_action(ActionJournal& journal, const Clock& clock, std::string_view type, json body);

// The delivery to hand to a runtime that proved itself ready; empty when nothing is pending.
Result<std::vector<ActionBatch>> next_action_batches(ActionJournal& journal);

// Counts the runtime's acknowledgement of one batch: true when it completed the delivery and the
// file now holds only the actions recorded since.
Result<bool> commit_action_batch(ActionJournal& journal, std::string_view batch_id);

}  // namespace quenlark
