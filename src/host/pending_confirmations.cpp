/*
 * Serves the confirmation window's view of pending actions and takes its decision. Entries live in
 * a locked map keyed by id. Reading one checks the caller, the id's form and its expiry, drops an
 * expired entry, and builds a view that depends on the action's kind. Deciding takes the entry out
 * of the map before anything else, so each id can be decided at most once. The approve and reject
 * commands then close the confirmation window on the main thread.
 */
#include "host/pending_confirmations.h"

#include "shared/app.h"
#include "shared/command_authorization.h"
#include "shared/window_labels.h"

namespace quenlark {
namespace {

// 51 is the three-character prefix plus 48 hex digits.
constexpr std::size_t pending_id_length = 51;
constexpr std::string_view pending_id_prefix = "pa-";
constexpr const char* invalid_id_text = "Pending action id is invalid.";
constexpr const char* consumed_text = "Pending action is unavailable or already consumed.";
constexpr const char* expired_text = "Pending action has expired.";
constexpr const char* invalid_decision_text = "Pending action decision is invalid.";

// Both letter cases pass the form check, but the map lookup is exact, so the case must match the
// stored id.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Equal instants are still valid.
bool has_expired(const PendingConfirmation& entry, const Clock& clock) {
  return clock.wall_now() > entry.expires_at;
}

PendingActionView view_of(std::string_view id, const PendingConfirmation& entry) {
  PendingActionView view{.pending_action_id = std::string(id),
                         .action_digest = entry.action_digest,
                         .expires_at_ms = unix_ms(entry.expires_at)};
  // The branch is chosen at compile time by the variant's held type. Opaque actions show no origin
  // or account label. The final else covers every other kind and reads all three of its members,
  // so any kind added to the variant needs them to compile.
  std::visit(
      [&view](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, OpaqueAction>) {
          view.action_kind = "opaque";
          view.title = "Pending action";
        } else if constexpr (std::is_same_v<Kind, CreateAccountAction>) {
          view.action_kind = kind.action_kind;
          view.title = "Create account";
          view.origin = kind.origin;
        } else {
          view.action_kind = kind.action_kind;
          view.title = "Fill saved account";
          view.origin = kind.origin;
          view.account_label = kind.account_label;
        }
      },
      entry.kind);
  return view;
}

// The decision is taken before the window closes; a failed close is reported all the same.
Result<PendingActionDecision> decide_and_close(App& app, const platform::Window& caller,
                                               std::string_view decision, std::string_view id) {
  if (auto admitted = require_bundled_principal(caller, confirmation_label); !admitted)
    return fail(admitted.error());
  // The decision is taken on the calling thread, and only the window lookup and close run on the
  // main thread.
  auto decided = decide_pending_action(app.trusted_control(), app.clock(), decision, id);
  if (!decided) return decided;
  auto closed = app.tasks().run_on_main([&app]() -> Status {
    auto window = app.windows().find_window(confirmation_label);
    return window ? window->close() : ok();
  });
  // Only a close that ran and failed turns into an error. When run_on_main yields no result, the
  // decision is returned as is. In both cases the entry is already gone from the store.
  if (closed && !*closed) return fail(closed->error());
  return decided;
}

}  // namespace

ordered_json to_json(const PendingActionView& view) {
  // Absent optional fields become JSON null instead of being left out, so every view carries the
  // same seven keys.
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
  };
  return ordered_json{{"pending_action_id", view.pending_action_id},
                      {"action_digest", view.action_digest},
                      {"action_kind", view.action_kind},
                      {"title", view.title},
                      {"origin", text_or_null(view.origin)},
                      {"account_label", text_or_null(view.account_label)},
                      {"expires_at_ms", view.expires_at_ms}};
}

ordered_json to_json(const PendingActionDecision& decision) {
  return ordered_json{{"pending_action_id", decision.pending_action_id},
                      {"action_digest", decision.action_digest},
                      {"decision", decision.decision}};
}

Status validate_pending_action_id(std::string_view id) {
  // The form is checked before any lock is taken. For example, "pa-" followed by 48 hex digits is
  // 51 long and passes, while 47 digits fails on length.
  if (id.size() != pending_id_length || !id.starts_with(pending_id_prefix)) return fail(invalid_id_text);
  for (const char c : id.substr(pending_id_prefix.size()))
    if (!is_hex_digit(c)) return fail(invalid_id_text);
  return ok();
}

Result<PendingActionView> get_pending_action(const platform::Window& caller,
                                             TrustedControlRuntime& store, const Clock& clock,
                                             std::string_view id) {
  if (auto admitted = require_bundled_principal(caller, confirmation_label); !admitted)
    return fail(admitted.error());
  if (auto valid = validate_pending_action_id(id); !valid) return fail(valid.error());
  auto pending = store.pending.lock();
  if (pending.poisoned()) return fail(unavailable::pending_confirmations);
  const auto found = pending->find(std::string(id));
  if (found == pending->end()) return fail(consumed_text);
  // Reading an expired entry erases it, so a later read or decision on that id gets the consumed
  // error, not the expired one.
  if (has_expired(found->second, clock)) {
    pending->erase(found);
    return fail(expired_text);
  }
  return view_of(id, found->second);
}

// This checks no caller; approve and reject check the confirmation principal in decide_and_close
// before calling it.
Result<PendingActionDecision> decide_pending_action(TrustedControlRuntime& store, const Clock& clock,
                                                    std::string_view decision, std::string_view id) {
  // The decision text is checked before the id, and it must be exactly "approved" or "rejected".
  if (decision != "approved" && decision != "rejected") return fail(invalid_decision_text);
  if (auto valid = validate_pending_action_id(id); !valid) return fail(valid.error());
  PendingConfirmation entry;
  {
    auto pending = store.pending.lock();
    if (pending.poisoned()) return fail(unavailable::pending_confirmations);
    // Extracting removes the entry while the lock is held. A second decision for the same id finds
    // nothing and is told the action was consumed, and an expired entry is dropped all the same.
    auto node = pending->extract(std::string(id));
    if (!node) return fail(consumed_text);
    entry = std::move(node.mapped());
  }
  // Expiry is checked on the moved-out copy after the lock is released.
  if (has_expired(entry, clock)) return fail(expired_text);
  return PendingActionDecision{std::string(id), entry.action_digest, std::string(decision)};
}

// Approve and reject share one path and differ only in the decision text passed down.
Result<PendingActionDecision> approve_pending_action(App& app, const platform::Window& caller,
                                                     std::string_view id) {
  return decide_and_close(app, caller, "approved", id);
}

Result<PendingActionDecision> reject_pending_action(App& app, const platform::Window& caller,
                                                    std::string_view id) {
  return decide_and_close(app, caller, "rejected", id);
}

}  // namespace quenlark
