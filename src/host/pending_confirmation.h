#pragma once

#include <map>
#include <string>

#include "core/clock.h"
#include "core/guarded.h"

namespace quenlark {

// An action waiting for the person's decision in the `confirmation` window.
struct PendingConfirmation {
  std::string action_digest;
  std::string kind;
  WallInstant expires_at;
};

// The store of pending confirmations, keyed by pending action id.
struct TrustedControlRuntime {
  Guarded<std::map<std::string, PendingConfirmation>> pending;
};

}  // namespace quenlark
