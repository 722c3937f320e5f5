#pragma once

#include <optional>

#include "core/json.h"
#include "shared/desktop_runtime.h"

namespace quenlark {

// The last `quenlark-runtime` message sent to the pages, kept for a page that starts listening
// only later. A poisoned lock keeps nothing and hands nothing out.
void keep_runtime_event(DesktopRuntime& runtime, json message);
std::optional<json> kept_runtime_event(DesktopRuntime& runtime);

// Forgets the kept message when it tells nothing of the start now under way.
void forget_kept_runtime_event(DesktopRuntime& runtime);

// Forgets a kept `recovered`: it told the pages that a workspace was ready, which is no longer
// true once the host has taken the workspace away. What the runtime is doing stays kept.
void forget_kept_workspace_ready(DesktopRuntime& runtime);

}  // namespace quenlark
