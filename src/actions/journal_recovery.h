#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "actions/journal_salvage.h"
#include "core/json.h"

namespace quenlark {

// What a start finds on disk: the file to keep appending to and the actions it (and any
// recovery file of an earlier run that could be folded into it) still owes the runtime.
struct RecoveredJournal {
  std::filesystem::path path;
  std::vector<json> envelopes;
  std::uint64_t recorded_bytes = 0;
  // The journal moved to a fresh recovery file after a fault at the end of the journal file (a
  // torn tail, or nothing of it readable), so a gap is owed behind what was kept.
  bool gap_owed = false;
  // Gaps already stand among `envelopes`, where damage was found.
  bool gap_written = false;
  // The journal goes on from a journal file with a fault, whose sound frames were copied once
  // into the recovery file. That file is emptied, never removed, when everything is committed:
  // without it the next start would copy the same frames again and deliver them twice.
  bool keep_when_committed = false;
};

// Loads the journal at `primary`. A faulty file is never changed; the journal goes on in the
// newest sound recovery file beside it, or in a fresh one. Sound recovery files of earlier runs
// are folded into the chosen file (oldest first, within the journal's limits) and then removed,
// so none of their actions is left behind unread. A file with damage (unsound bytes with sound
// frames behind them) gives its sound frames with a gap where the damage was, and stays on disk
// as it is under a name of its own.
RecoveredJournal recover_journal(const std::filesystem::path& primary, const MakeGap& make_gap);

// "actions-recovery-rec-<32 hexadecimal digits>.bin" beside the journal file.
std::filesystem::path new_recovery_path(const std::filesystem::path& primary);
bool is_recovery_file_name(const std::string& name);

// Where a damaged recovery file is kept once its actions were taken: "actions-damaged-" in place
// of "actions-recovery-", so no later start reads it again.
std::filesystem::path damaged_recovery_path(const std::filesystem::path& recovery);

}  // namespace quenlark
