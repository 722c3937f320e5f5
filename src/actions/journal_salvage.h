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

// Writes the gaps of one start, numbered in the order the damage is met, each with the action
// before it as its parent.
class GapWriter {
 public:
  explicit GapWriter(MakeGap make) : make_(std::move(make)) {}

  void append_to(std::vector<json>& actions);
  bool wrote_any_of(const std::vector<json>& actions) const;

 private:
  MakeGap make_;
  std::uint64_t written_ = 0;
  std::set<std::string> ids_;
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
// still holds or names one of them none was committed, and those it lost to damage are put back
// from `copied`, where they belong: ahead of the next copied action that survived. A torn
// append never loses them, so a tail that did is damage too and gets its gap.
Salvage salvage_journal_file(const LoadedJournalFile& loaded, const std::vector<json>& copied, GapWriter& gaps);

}  // namespace quenlark
