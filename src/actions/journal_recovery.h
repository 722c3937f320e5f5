#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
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
  // Actions that belong ahead of the file's frames and that this start could not write (a full
  // disk): the sound frames of a faulty journal file, and the gap too when not even that could be
  // written. No file stands for them until they are durably in one, so they are owed only then;
  // until that, the journal file stays their source for a later start.
  std::vector<json> unwritten;
  // This start noted a collection gap, in whatever file it wrote it.
  bool made_gap = false;
  // Why the last write of this start failed, in the system's words (a full disk, a write error).
  std::string write_fault;
  // The journal goes on from a journal file with a fault, whose sound frames were copied once
  // into a recovery file. That file is emptied, never removed, when everything is committed:
  // without it the next start would copy the same frames again and deliver them twice.
  bool keep_when_committed = false;
};

// Loads the journal at `primary`, in these steps:
//  1. Rewrites that a killed start left unrenamed are removed, and a write spread over several
//     files that a kill cut short is finished or undone (see journal_spread.h).
//  2. A damaged recovery file (unsound bytes with sound frames behind them, or no sound frame at
//     all) is replaced by its salvage: every sound frame, in order, with a gap where the damage
//     was, written to a recovery file whose name follows from the damaged one's (and to files
//     after it, for what that one cannot hold); only then is the damaged file set aside as it
//     is. A start killed in between finds the salvage by that name and only sets the damaged
//     file aside.
//  3. The journal goes on in the journal file when it is sound; else in a recovery file, as an
//     earlier start already carried the journal file's sound frames over; else in a new recovery
//     file that starts with them and a gap, written in one step (spread over more files when one
//     cannot hold them).
//  4. Recovery files are taken oldest first, as many as one file can hold, into the newest of
//     them (or into the sound journal file), and then removed; of the first that does not fit,
//     the oldest actions are taken, as far as half the room left, behind all the others, and the
//     file keeps the rest; newer files wait on disk for a later start. Actions a file
//     already holds are not taken twice, so a fold killed before its removals is undone by the
//     next one.
// A faulty journal file is never changed.
RecoveredJournal recover_journal(const std::filesystem::path& primary, const MakeGap& make_gap);

// "actions-recovery-rec-<32 hexadecimal digits>.bin" beside the journal file.
std::filesystem::path new_recovery_path(const std::filesystem::path& primary);
bool is_recovery_file_name(const std::string& name);

// Where a damaged recovery file is kept once its actions were taken: "actions-damaged-" in place
// of "actions-recovery-", so no later start reads it again.
std::filesystem::path damaged_recovery_path(const std::filesystem::path& recovery);

// The recovery file that holds a damaged recovery file's salvage.
std::filesystem::path salvage_recovery_path(const std::filesystem::path& damaged);

}  // namespace quenlark
