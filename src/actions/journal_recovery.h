#pragma once

#include <cstdint>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include "actions/journal_names.h"
#include "actions/journal_salvage.h"
#include "core/json.h"
#include "shared/action_journal_state.h"

namespace quenlark {

// What a start finds on disk: the files whose actions it offers, oldest first, and the file it
// goes on appending to.
struct RecoveredJournal {
  // The file the journal goes on in: the last of `files` when this start took every file, else a
  // file behind them all whose actions wait for a later start (the journal file when there is
  // none, and no room: see `unread_bytes`).
  std::filesystem::path path;
  // The actions of `files`, in order.
  std::vector<json> envelopes;
  std::vector<PendingFile> files;
  // The frames of the file at `path`.
  std::uint64_t recorded_bytes = 0;
  std::uint64_t recorded_count = 0;
  // The bytes of what the journal holds besides `files` and the file at `path`: files this start
  // left for a later one, unread or not.
  std::uint64_t unread_bytes = 0;
  // The files this start set aside under a name no start reads, each in the place of its salvage.
  std::vector<std::filesystem::path> set_aside;
  // Actions that belong ahead of the frames of the file at `path` and that this start could not
  // write (a full disk): the sound frames of a faulty journal file, and the gap too when not even
  // that could be written. No file stands for them until they are durably in one, so they are
  // owed only then; until that, the journal file stays their source for a later start.
  std::vector<json> unwritten;
  // This start noted a collection gap, in whatever file it wrote it.
  bool made_gap = false;
  // Why the last write of this start failed, in the system's words (a full disk, a write error).
  std::string write_fault;
  // The recovery file that shows a faulty journal file's sound frames were carried over: emptied,
  // never removed, once everything in it is committed, or the next start would carry the same
  // frames over again and deliver them twice.
  std::optional<std::filesystem::path> kept_when_emptied;
};

// Loads the journal at `primary`, in these steps:
//  1. Rewrites that a killed start left unrenamed are removed, and a write spread over several
//     files that a kill cut short is finished or undone (see journal_spread.h).
//  2. A recovery file whose salvage is there (a start was killed before it set the file aside) is
//     set aside, by the names alone, before any file is read.
//  3. A damaged recovery file (unsound bytes with sound frames behind them, or no sound frame at
//     all) is replaced by its salvage: every sound frame, in order, with a gap where the damage
//     was, written in its place (and in the places right behind it, for what one file cannot
//     hold); only then is the damaged file set aside as it is. So is a file whose torn tail cannot
//     be cut, with no gap.
//  4. Once recovery files exist, the journal lives in them alone: a sound journal file beside them
//     takes a new place behind them all by a rename. A faulty journal file's sound frames are
//     carried over, with a gap, into a new place in one step, unless a file shows that this was
//     done: the file tagged after the faulty file's bytes (or the damaged file it was set aside
//     as), a file that holds one of its actions, or an emptied file of an earlier host.
//  5. The files are ordered by their places (files of earlier hosts first, by the time of their
//     first action); the start reads and offers whole files, oldest first, as many as its bound
//     allows, and reads none behind the first that does not fit. The journal goes on in the
//     newest file (a new file behind them all when there is none, or when the newest waits
//     unread), within the one limit of the whole journal, which counts the files left unread by
//     their size. Nothing is moved from one file to another, so no kill can leave an action in two.
// A faulty journal file is never changed.
RecoveredJournal recover_journal(const std::filesystem::path& primary, const MakeGap& make_gap);

}  // namespace quenlark
