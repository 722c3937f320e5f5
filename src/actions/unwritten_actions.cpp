/*
 * Writes the actions owed ahead of the journal file in front of its frames. The file's current
 * actions are taken from the state or read from disk, checked against the count the state expects,
 * and written again behind the unwritten ones in one rewrite, with an optional new frame at the
 * end. The state is then brought in line with the file.
 */
#include "actions/unwritten_actions.h"

#include "actions/action_frame.h"
#include "actions/journal_load.h"
#include "actions/journal_spread.h"
#include "actions/journal_storage.h"

namespace quenlark {
namespace {

// What the file at `path` holds: the tail of `pending` when its actions are pending, else the
// file itself, as the start that left it on disk found it.
std::vector<json> held_by_the_file(const ActionJournalState& state) {
  // When the file records into pending, its actions are the last `count` entries of `pending`;
  // otherwise the file is loaded, and a failed load gives nothing, which the count check then
  // rejects.
  if (state.records_into_pending()) {
    const std::size_t count = state.pending_files.back().count;
    return std::vector<json>(state.pending.end() - static_cast<std::ptrdiff_t>(count), state.pending.end());
  }
  if (state.recorded_count == 0) return {};
  auto loaded = load_journal_file(*state.path);
  return loaded ? loaded->envelopes : std::vector<json>{};
}

}  // namespace

Status write_unwritten_ahead(ActionJournalState& state, std::string_view frame) {
  std::vector<json> whole = state.unwritten;
  const std::vector<json> held = held_by_the_file(state);
  // A mismatch means the file no longer holds what the state expects, and nothing is written.
  if (held.size() != state.recorded_count) return fail("native Action recovery changed on disk");
  whole.insert(whole.end(), held.begin(), held.end());
  auto content = encode_envelope_frames(whole);
  if (!content) return fail(content.error());
  *content += frame;
  if (auto written = rewrite_journal_file(*state.path, *content); !written) return written;
  // Any continued files of this path are finished once it has been rewritten.
  finish_spread_write(*state.path);
  // recorded_bytes counts only the frames of `whole`, not the new frame.
  state.recorded_bytes = content->size() - frame.size();
  state.recorded_count = whole.size();
  if (state.records_into_pending()) {
    // Unwritten actions go into pending just ahead of the file's own actions, in the same order as
    // on disk.
    const auto ahead = state.pending.end() - static_cast<std::ptrdiff_t>(held.size());
    state.pending.insert(ahead, state.unwritten.begin(), state.unwritten.end());
    state.pending_files.back().count += state.unwritten.size();
  }
  state.unwritten.clear();
  return ok();
}

}  // namespace quenlark
