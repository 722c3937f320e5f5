#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "actions/action_frame.h"
#include "core/json.h"

namespace quenlark {

// A stretch of a journal file where no sound frame starts.
struct UnsoundStretch {
  // How many sound frames come before it.
  std::size_t sound_frames_before = 0;
  // The actions whose envelopes the stretch still names by their own ids (damage often leaves
  // most of a frame's text in place); the ids of their parents are not counted.
  std::vector<std::string> named_actions;
};

// What a journal file holds: every sound frame, and where it holds none.
struct LoadedJournalFile {
  std::vector<json> envelopes;
  // Stretches with sound frames behind them: damage, in file order. The frames behind each one
  // were found again by their lengths and digests.
  std::vector<UnsoundStretch> damage;
  // Bytes after the last sound frame with no frame of the file behind them: the append a power
  // loss caught in flight, whatever it left (a frame cut short, a length of zero or past the end,
  // zeros, or stale blocks, which can hold whole earlier frames: a frame that repeats an action
  // the file holds or that was recorded before the one ahead of it is taken for one of those).
  // One to three bytes there are only a torn length and no tail.
  std::optional<UnsoundStretch> torn_tail;
  // The tail starts with a length that fits the loader's limit and reaches past the end: a frame
  // cut short, as only an append caught in flight leaves it.
  bool tail_cut_short = false;
  // Where the last sound frame ends.
  std::uint64_t frames_length = 0;
  std::uint64_t file_length = 0;

  bool sound() const { return damage.empty() && !torn_tail; }
};

// Absent when the file is unreadable, oversized or foreign (a frame whose digest holds over
// something that is not an action), or holds too many frames.
std::optional<LoadedJournalFile> load_journal_file(const std::filesystem::path& path);

// The action of the file's first frame, when that frame is sound; the rest is not read.
std::optional<json> load_first_action(const std::filesystem::path& path);

}  // namespace quenlark
