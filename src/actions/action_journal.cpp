#include "actions/action_journal.h"

#include <system_error>
#include <utility>

#include "actions/action_frame.h"
#include "actions/journal_recovery.h"
#include "actions/journal_spread.h"
#include "actions/unwritten_actions.h"
#include "actions/journal_storage.h"
#include "actions/native_action.h"
#include "core/random.h"

namespace quenlark {

namespace {

json collection_gap(std::string_view reason) { return json{{"reason", reason}, {"status", "recorded"}}; }

// The limit holds for the journal as a whole, across all its files: what is pending, what the
// file at `path` holds, and what waits unread, by its size.
bool exceeds_capacity(const ActionJournalState& state, std::size_t frame_length) {
  std::uint64_t bytes = state.unread_bytes + state.recorded_bytes + frame_length;
  for (const PendingFile& file : state.pending_files)
    if (file.path != state.path) bytes += file.bytes;
  const std::uint64_t held_at_path = state.records_into_pending() ? 0 : state.recorded_count;
  return state.pending.size() + state.unwritten.size() + held_at_path >= kMaxJournalActions ||
         bytes > kMaxJournalFileBytes;
}

// Appends the frame; while actions that belong ahead of the file's frames are still unwritten,
// writes them, the file's frames and the new one as a whole in one step instead, so the file
// never stands without them. Where there is no room for that but the file holds the gap that
// closes them, the frame is appended behind it all the same and they go on waiting.
Status write_frame(ActionJournalState& state, const std::string& frame) {
  if (state.unwritten.empty()) return append_journal_frame(*state.path, frame);
  if (write_unwritten_ahead(state, frame)) return ok();
  if (state.recorded_count == 0) return fail("native Action recovery append failed");
  return append_journal_frame(*state.path, frame);
}

std::string with_reason(std::string_view failure, const std::string& reason) {
  return reason.empty() ? std::string(failure) : std::string(failure) + ": " + reason;
}

std::optional<std::string> text_action_id(const json& envelope) {
  const json* id = find_member(envelope, "action_id");
  if (id == nullptr) return std::nullopt;
  return as_text(*id);
}

}  // namespace

Status open_action_journal(ActionJournal& journal, const std::filesystem::path& path, const Clock& clock) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return fail("native Action recovery has no parent");
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) return fail("native Action recovery directory could not be created");

  auto state = journal.state.lock();
  if (state.poisoned()) return fail(std::string(kActionJournalUnavailable));
  state->opened_at = clock.monotonic_now();
  state->session_id = new_prefixed_id("ses");
  const auto make_gap = [&](std::optional<std::string> parent, std::uint64_t causal_index) {
    NativeAction gap{new_prefixed_id("act"),
                     std::string(native_action_type::collection_gap),
                     collection_gap("corrupt_native_recovery_preserved"),
                     causal_index,
                     clock.wall_now(),
                     elapsed_ms(*state->opened_at, clock.monotonic_now()),
                     state->session_id,
                     std::move(parent)};
    return to_json(gap);
  };
  RecoveredJournal recovered = recover_journal(path, make_gap);
  state->path = std::move(recovered.path);
  state->pending = std::move(recovered.envelopes);
  state->pending_files = std::move(recovered.files);
  state->unwritten = std::move(recovered.unwritten);
  state->recorded_bytes = recovered.recorded_bytes;
  state->recorded_count = recovered.recorded_count;
  state->unread_bytes = recovered.unread_bytes;
  state->set_aside = std::move(recovered.set_aside);
  state->causal_counter = state->pending.size() + state->unwritten.size();
  const std::vector<json>& held = state->pending.empty() ? state->unwritten : state->pending;
  state->last_action_id = held.empty() ? std::nullopt : text_action_id(held.back());
  state->gap_recorded = recovered.made_gap;
  state->kept_when_emptied = std::move(recovered.kept_when_emptied);
  // Not even the gap could be written: the journal is open all the same, and the next start finds
  // the same fault and writes it then. The start ends on this, so it says why in the system's words.
  if (!state->unwritten.empty() && state->recorded_count == 0)
    return fail(with_reason("native Action recovery append failed", recovered.write_fault));
  return ok();
}

Result<bool> record_action(ActionJournal& journal, const Clock& clock, std::string_view type, json body) {
  if (!is_native_action_type(type) || !body.is_object()) return fail("native Action type or body is invalid");
  {
    auto state = journal.state.lock();
    if (state.poisoned()) return fail(std::string(kActionJournalUnavailable));
    if (!state->path) return false;

    ++state->causal_counter;
    NativeAction action{new_prefixed_id("act"),
                        std::string(type),
                        std::move(body),
                        state->causal_counter,
                        clock.wall_now(),
                        elapsed_ms(state->opened_at.value_or(clock.monotonic_now()), clock.monotonic_now()),
                        state->session_id,
                        state->last_action_id};
    json envelope = to_json(action);
    auto payload = serialize_compactly(envelope);
    if (!payload) return fail("native Action could not be serialized");
    auto frame = encode_action_frame(*payload);
    if (!frame) return fail(frame.error());

    if (!exceeds_capacity(*state, frame->size())) {
      if (!write_frame(*state, *frame)) return fail("native Action recovery append failed");
      state->recorded_bytes += frame->size();
      ++state->recorded_count;
      state->last_action_id = action.action_id;
      if (state->records_into_pending()) {
        state->pending.push_back(std::move(envelope));
        ++state->pending_files.back().count;
      }
      return true;
    }
    if (state->gap_recorded || type == native_action_type::collection_gap) return false;
    state->gap_recorded = true;
  }
  (void)record_action(journal, clock, native_action_type::collection_gap,
                      collection_gap("native_recovery_capacity_exhausted"));
  return false;
}

}  // namespace quenlark
