#include "shared/kept_runtime_event.h"

namespace quenlark {

void keep_runtime_event(DesktopRuntime& runtime, json message) {
  auto kept = runtime.last_runtime_event.lock();
  if (!kept.poisoned()) *kept = std::move(message);
}

std::optional<json> kept_runtime_event(DesktopRuntime& runtime) {
  auto kept = runtime.last_runtime_event.lock();
  if (kept.poisoned()) return std::nullopt;
  return *kept;
}

void forget_kept_runtime_event(DesktopRuntime& runtime) {
  auto kept = runtime.last_runtime_event.lock();
  if (!kept.poisoned()) kept->reset();
}

void forget_kept_workspace_ready(DesktopRuntime& runtime) {
  auto kept = runtime.last_runtime_event.lock();
  if (kept.poisoned() || !kept->has_value()) return;
  const json& message = **kept;
  // The runtime's own `recovered` lines count too: the launcher reads any of them as a ready
  // workspace.
  const auto event = message.find("event");
  if (event != message.end() && *event == "recovered") kept->reset();
}

}  // namespace quenlark
