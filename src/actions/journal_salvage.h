#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "actions/journal_load.h"
#include "core/json.h"

namespace quenlark {

// Makes the collection-gap action that stands where damage was found.
using MakeGap = std::function<json(std::optional<std::string> parent, std::uint64_t causal_index)>;

// Makes the gaps of one start, each with the action before it as its parent and the causal index
// of its place among the actions it joins.
class GapWriter {
 public:
  explicit GapWriter(MakeGap make) : make_(std::move(make)) {}

  void append_to(std::vector<json>& actions);
  // This start noted a gap somewhere, so it notes no other for the journal's limits.
  bool made_any() const { return made_ > 0; }

 private:
  MakeGap make_;
  std::uint64_t made_ = 0;
};

std::string action_id_of(const json& envelope);

// What a file gives when its actions are taken elsewhere: every sound frame, in order, with a gap
// where each stretch of damage was.
struct Salvage {
  std::vector<json> actions;
  // Damage was found, or the file lost actions it had been given whole (see below).
  bool damaged = false;
};

// `copied` holds the sound actions of a faulty journal file that the start which met the fault
// wrote into a fresh recovery file in one step; that file is read here. They are delivered and
// committed together (every delivery takes all that a start loaded), so as long as the file
// still holds one of them in a sound frame, or its damage names one, or nothing of it is sound
// or named (all of it could have been the copies), none was committed, and those
// it lost are put back from `copied`, where they belong: ahead of the next copied action that
// survived. Lost are those that lay between the sound copies on either side of damage, or behind
// the last sound copy of a file with a torn tail: a torn append never loses them, so a tail that
// did is damage too and gets its gap.
// What a torn tail names marks nothing owed: a power loss can leave the stale text of a frame
// committed long ago there.
Salvage salvage_journal_file(const LoadedJournalFile& loaded, const std::vector<json>& copied, GapWriter& gaps);

// The actions in files the loader can read whole, in order: as many as fit in the first, the
// rest in the next, and so on. Nothing is left out, so a gap or a put-back never pushes an intact
// frame out of the journal.
std::vector<std::vector<json>> split_into_files(std::vector<json> actions);


}  // namespace quenlark
