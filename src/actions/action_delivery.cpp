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

// What a commit does to one file the delivery took actions from.
struct FileCommit {
  std::filesystem::path path;
  std::vector<json> remaining;
};

// Drops the delivered actions from memory (the commit stands in memory whatever the files do)
// and gives each file they came from with what it keeps.
std::vector<FileCommit> drop_delivered_actions(ActionJournalState& state) {
  std::size_t delivered = std::min(state.pending.size(), state.in_flight_action_count);
  std::vector<FileCommit> commits;
  std::vector<PendingFile> still;
  std::vector<json> pending;
  std::size_t at = 0;
  for (const PendingFile& file : state.pending_files) {
    const std::size_t taken = std::min(file.count, delivered);
    delivered -= taken;
    const auto first = state.pending.begin() + static_cast<std::ptrdiff_t>(at);
    std::vector<json> remaining(first + static_cast<std::ptrdiff_t>(taken), first + static_cast<std::ptrdiff_t>(file.count));
    at += file.count;
    if (taken > 0) commits.push_back(FileCommit{file.path, remaining});
    if (!remaining.empty() || file.path == state.path) still.push_back(PendingFile{file.path, remaining.size(), file.bytes});
    pending.insert(pending.end(), remaining.begin(), remaining.end());
  }
  state.pending = std::move(pending);
  state.pending_files = std::move(still);
  state.last_action_id.reset();
  if (!state.pending.empty()) {
    if (const json* id = find_member(state.pending.back(), "action_id")) state.last_action_id = as_text(*id);
  }
  forget_delivery(state);
  return commits;
}

// A file keeps only what was not delivered; one left with nothing is removed, unless it is the
// file that shows a faulty journal file was carried over, which is emptied instead.
Result<bool> commit_file(ActionJournalState& state, const FileCommit& commit) {
  const bool target = commit.path == state.path;
  if (commit.remaining.empty() && commit.path != state.kept_when_emptied) {
    if (is_journal_file(commit.path) && !remove_journal_file(commit.path))
      return fail("committed native Action recovery could not be removed");
    if (target) state.recorded_bytes = state.recorded_count = 0;
    return true;
  }
  auto content = encode_envelope_frames(commit.remaining);
  if (!content) return fail(content.error());
  // The journal file must still be there: a rewrite never brings back a file someone removed.
  if (!is_journal_file(commit.path) || !rewrite_journal_file(commit.path, *content))
    return fail("native Action recovery could not be compacted");
  if (target) {
    state.recorded_bytes = content->size();
    state.recorded_count = commit.remaining.size();
  }
  for (PendingFile& file : state.pending_files)
    if (file.path == commit.path) file.bytes = content->size();
  return true;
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

  const std::vector<FileCommit> commits = drop_delivered_actions(*state);
  if (!state->path) return fail("native Action recovery path is unavailable");
  // Oldest first: a kill on the way leaves the newer files, whose actions come again, in order.
  for (const FileCommit& commit : commits)
    if (auto done = commit_file(*state, commit); !done) return done;
  return true;
}

}  // namespace quenlark
