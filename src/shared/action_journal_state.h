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

// A file that pending actions come from, how many consecutive entries of `pending` it gives, and
// its length (the file the journal appends to counts its own in `recorded_bytes`).
struct PendingFile {
  std::filesystem::path path;
  std::size_t count = 0;
  std::uint64_t bytes = 0;
};

inline constexpr std::string_view kActionJournalUnavailable = "native Action state is unavailable";

// The journal of native runtime actions; closed (no file, nothing pending) until opened. Every
// pending envelope also sits as a frame in one of `pending_files`, in the same order; the
// journal appends to the file at `path`.
struct ActionJournalState {
  std::vector<json> pending;
  // Oldest first. The last one is `path` exactly when the actions this run records are pending
  // too: a start takes files as a whole, oldest first, as far as its bound, and the actions
  // appended behind files it left on disk wait with them for a later start.
  std::vector<PendingFile> pending_files;
  std::optional<std::filesystem::path> path;
  std::string session_id;
  std::optional<std::string> last_action_id;
  std::optional<MonotonicInstant> opened_at;
  std::uint64_t recorded_bytes = 0;
  // How many frames the file at `path` holds.
  std::uint64_t recorded_count = 0;
  // The bytes of the journal's files that are neither pending nor at `path`: those the start left
  // for a later one. The journal's limit holds for all its files together.
  std::uint64_t unread_bytes = 0;
  // The files the start set aside, for the host to name in its event log.
  std::vector<std::filesystem::path> set_aside;
  std::uint64_t causal_counter = 0;
  bool gap_recorded = false;
  // A file that a commit empties instead of removing (see RecoveredJournal).
  std::optional<std::filesystem::path> kept_when_emptied;
  // Actions that belong ahead of the frames of the file at `path` and that the start could not
  // write (see RecoveredJournal): they are written with the file's frames as a whole at the first
  // chance, and only then pending; until then no delivery is cut. `recorded_bytes` does not count
  // them, `causal_counter` does.
  std::vector<json> unwritten;

  // The actions appended to `path` join `pending` (see `pending_files`).
  bool records_into_pending() const { return !pending_files.empty() && path && pending_files.back().path == *path; }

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
