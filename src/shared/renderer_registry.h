#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/clock.h"
#include "shared/renderer_snapshot.h"

namespace quenlark {

// A web view watched for crashes and stalls, with what its page last asked to get back.
struct RendererRegistration {
  std::optional<RendererRecoverySnapshot> snapshot;
  // Registration, the last accepted heartbeat, or the last recovery step.
  MonotonicInstant last_seen{};
  // Requests that carry another generation come from a replaced registration and are ignored.
  std::uint64_t generation = 0;
  // A page that never sent a heartbeat is not taken for stalled.
  bool heartbeat_seen = false;
  // The page was reloaded; the reloaded page's first heartbeat gets `snapshot` back.
  bool restore_pending = false;
  // The web view's page that the reload replaced (platform::Window::page_load): while the
  // restore is pending, a heartbeat from it or an older page is not the reloaded page's.
  std::uint64_t replaced_page = 0;
  // Recovery gave up: heartbeats are refused until the window is registered again.
  bool exhausted = false;
  // The registration's single reload is spent.
  bool reload_attempted = false;
};

struct RendererRegistry {
  // By window label, exactly as the window names itself.
  std::map<std::string, RendererRegistration, std::less<>> registrations;
  // Saturates at its maximum rather than wrapping.
  std::uint64_t renderer_generation = 0;
};

}  // namespace quenlark
