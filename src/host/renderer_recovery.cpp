/*
 * Drops a web view's entry from the runtime's renderer registry while holding its lock.
 */
#include "host/renderer_recovery.h"

#include <string>

namespace quenlark {

void unregister_renderer(DesktopRuntime& runtime, std::string_view label) {
  auto registry = runtime.renderer_recovery.lock();
  if (registry.poisoned()) return;
  // Erasing a label that was never registered does nothing.
  registry->registrations.erase(std::string(label));
}

}  // namespace quenlark
