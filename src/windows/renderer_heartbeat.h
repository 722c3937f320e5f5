#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/window_system.h"
#include "shared/desktop_runtime.h"
#include "shared/renderer_snapshot.h"

namespace quenlark {

class App;

inline constexpr const char* renderer_not_registered_text = "The renderer is not registered for recovery.";
inline constexpr const char* renderer_budget_exhausted_text = "The renderer recovery budget is exhausted.";

// The answer to a heartbeat: the snapshot a reloaded page gets back, or none.
struct HeartbeatResult {
  std::optional<RendererRecoverySnapshot> restore;
};

// {"restore": snapshot or null}.
ordered_json to_json(const HeartbeatResult& result);

// A page's proof of life from `agent-control` or `runtime-workspace`, with the snapshot it
// wants back should its web view have to be reloaded. `page` is the caller's page that sent it
// (platform::CommandCall::page_load).
Result<HeartbeatResult> renderer_heartbeat(App& app, const platform::Window& caller, std::uint64_t page,
                                           RendererRecoverySnapshot snapshot);

// Checks the snapshot, then counts the heartbeat as a sign of life of the label's registration:
// the first one of the reloaded page takes the stored snapshot back out, any other stores its
// own. A late heartbeat of the page that a reload replaced is answered with nothing and changes
// nothing: the restore waits for the page that the reload loads. A refused heartbeat changes
// nothing either.
Result<std::optional<RendererRecoverySnapshot>> accept_renderer_heartbeat(DesktopRuntime& runtime,
                                                                          std::string_view label,
                                                                          std::uint64_t page,
                                                                          RendererRecoverySnapshot snapshot,
                                                                          MonotonicInstant heard_at);

}  // namespace quenlark
