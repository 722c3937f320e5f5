#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "actions/action_frame.h"
#include "actions/action_journal.h"
#include "actions/journal_storage.h"
#include "actions/native_action.h"
#include "actions/unwritten_actions.h"
#include "core/random.h"

namespace quenlark {
namespace {

// The files a start read can hold one action twice (a copy and its original, stale blocks a
// power loss showed); the runtime is told of each once, and the delivery covers both entries.
std::vector<json> each_action_once(const std::vector<json>& pending) {
  std::vector<json> actions;
  std::set<std::string> taken;
  for (const json& envelope : pending) {
    const json* id = find_member(envelope, "action_id");
    const auto text = id == nullptr ? std::nullopt : as_text(*id);
    if (text && !taken.insert(*text).second) continue;
    actions.push_back(envelope);
  }
  return actions;
}

std::vector<ActionBatch> cut_delivery(ActionJournalState& state) {
  const std::vector<json> actions = each_action_once(state.pending);
  std::vector<ActionBatch> batches;
  for (std::size_t start = 0; start < actions.size(); start += kMaxActionsPerBatch) {
    const std::size_t end = std::min(actions.size(), start + kMaxActionsPerBatch);
    ActionBatch batch{new_prefixed_id("bat"), {}};
    batch.actions.assign(actions.begin() + static_cast<std::ptrdiff_t>(start),
                         actions.begin() + static_cast<std::ptrdiff_t>(end));
    batches.push_back(std::move(batch));
  }
  state.in_flight_batch_ids.clear();
  for (const ActionBatch& batch : batches) state.in_flight_batch_ids.insert(batch.batch_id);
  state.acknowledged_batch_ids.clear();
  state.in_flight_action_count = state.pending.size();
  state.in_flight_batches = batches;
  return batches;
}

void forget_delivery(ActionJournalState& state) {
  state.in_flight_batches.reset();
  state.in_flight_batch_ids.clear();
  state.acknowledged_batch_ids.clear();
  state.in_flight_action_count = 0;
}

void drop_delivered_actions(ActionJournalState& state) {
  const std::size_t delivered = std::min(state.pending.size(), state.in_flight_action_count);
  state.pending.erase(state.pending.begin(), state.pending.begin() + static_cast<std::ptrdiff_t>(delivered));
  state.last_action_id.reset();
  if (!state.pending.empty()) {
    if (const json* id = find_member(state.pending.back(), "action_id")) state.last_action_id = as_text(*id);
  }
  forget_delivery(state);
}

}  // namespace

Result<std::vector<ActionBatch>> next_action_batches(ActionJournal& journal) {
  auto state = journal.state.lock();
  if (state.poisoned()) return fail(std::string(kActionJournalUnavailable));
  // Offered again as it was cut, ids included, until every batch is acknowledged: a runtime
  // that discards repeats by batch id would apply the same actions twice under new ids. Actions
  // recorded since wait behind it for the next delivery.
  if (state->in_flight_batches) return *state->in_flight_batches;
  // Actions still waiting for room ahead of the pending ones go first, or nothing does.
  if (!state->unwritten.empty() && !write_unwritten_ahead(*state)) return std::vector<ActionBatch>{};
  if (state->pending.empty()) return std::vector<ActionBatch>{};
  return cut_delivery(*state);
}

Result<bool> commit_action_batch(ActionJournal& journal, std::string_view batch_id) {
  auto state = journal.state.lock();
  if (state.poisoned()) return fail(std::string(kActionJournalUnavailable));
  if (!state->in_flight_batches) return false;
  const std::string id(batch_id);
  if (!state->in_flight_batch_ids.contains(id)) return false;
  state->acknowledged_batch_ids.insert(id);
  if (state->acknowledged_batch_ids != state->in_flight_batch_ids) return false;

  drop_delivered_actions(*state);
  if (!state->path) return fail("native Action recovery path is unavailable");
  const std::filesystem::path& path = *state->path;
  if (state->pending.empty() && state->keep_file_when_committed) {
    if (!is_journal_file(path) || !rewrite_journal_file(path, ""))
      return fail("native Action recovery could not be compacted");
    state->recorded_bytes = 0;
    return true;
  }
  if (state->pending.empty()) {
    if (is_journal_file(path) && !remove_journal_file(path))
      return fail("committed native Action recovery could not be removed");
    state->recorded_bytes = 0;
    return true;
  }
  auto content = encode_envelope_frames(state->pending);
  if (!content) return fail(content.error());
  // The journal file must still be there: a rewrite never brings back a file someone removed.
  if (!is_journal_file(path) || !rewrite_journal_file(path, *content))
    return fail("native Action recovery could not be compacted");
  state->recorded_bytes = content->size();
  return true;
}

}  // namespace quenlark
