#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/guarded.h"
#include "core/json.h"

namespace quenlark {

// What kind of action waits for the person's decision.
struct OpaqueAction {};
struct CreateAccountAction {
  std::string action_kind;
  std::string origin;
  std::vector<std::string> further;  // carried, never read
};
struct FillSavedAccountAction {
  std::string action_kind;
  std::string origin;
  std::string account_label;
  std::vector<std::string> further;  // carried, never read
};
using PendingActionKind = std::variant<OpaqueAction, CreateAccountAction, FillSavedAccountAction>;

// An action waiting in the store; it may be shown and decided until `expires_at` has passed.
struct PendingConfirmation {
  std::string action_digest;
  PendingActionKind kind;
  WallInstant expires_at;
};

// The store of pending confirmations, keyed by pending action id. This host adds nothing to it;
// the `confirmation` window reads and decides what another producer put there.
struct TrustedControlRuntime {
  Guarded<std::map<std::string, PendingConfirmation>> pending;
};

// The answer of get_pending_action.
struct PendingActionView {
  std::string pending_action_id;
  std::string action_digest;
  std::string action_kind;
  std::string title;
  std::optional<std::string> origin;
  std::optional<std::string> account_label;
  std::uint64_t expires_at_ms = 0;
};

// The answer of approve_pending_action and reject_pending_action.
struct PendingActionDecision {
  std::string pending_action_id;
  std::string action_digest;
  std::string decision;
};

ordered_json to_json(const PendingActionView& view);
ordered_json to_json(const PendingActionDecision& decision);

}  // namespace quenlark
