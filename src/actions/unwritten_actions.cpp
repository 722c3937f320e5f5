#include "actions/unwritten_actions.h"

#include "actions/action_frame.h"
#include "actions/journal_spread.h"
#include "actions/journal_storage.h"

namespace quenlark {

Status write_unwritten_ahead(ActionJournalState& state, std::string_view frame) {
  std::vector<json> whole = state.unwritten;
  whole.insert(whole.end(), state.pending.begin(), state.pending.end());
  auto content = encode_envelope_frames(whole);
  if (!content) return fail(content.error());
  *content += frame;
  if (auto written = rewrite_journal_file(*state.path, *content); !written) return written;
  finish_spread_write(*state.path);
  state.recorded_bytes = content->size() - frame.size();
  state.pending = std::move(whole);
  state.unwritten.clear();
  return ok();
}

}  // namespace quenlark
