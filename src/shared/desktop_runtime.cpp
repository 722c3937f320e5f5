/*
 * Gives shared fields of DesktopRuntime locking accessors for steps that cannot go on without the
 * state: each returns the live guard, or ends the work with a panic whose text names the state
 * when its lock is poisoned.
 */
#include "shared/desktop_runtime.h"

#include "core/panic.h"

namespace quenlark {
namespace {

template <class T>
typename Guarded<T>::Guard lock_or_panic(Guarded<T>& guarded, const char* text) {
  // The guard is returned still holding the lock, so the caller keeps it until the guard goes out
  // of scope.
  auto guard = guarded.lock();
  // A poisoned lock ends the work through panic with the given text instead of handing the guard
  // back.
  if (guard.poisoned()) panic(text);
  return guard;
}

}  // namespace

Guarded<std::optional<std::filesystem::path>>::Guard lock_resource_path_state(DesktopRuntime& runtime) {
  return lock_or_panic(runtime.resource_path, "resource path state poisoned");
}

Guarded<std::string>::Guard lock_requested_agent_state(DesktopRuntime& runtime) {
  return lock_or_panic(runtime.requested_agent, "requested agent state poisoned");
}

Guarded<std::optional<std::string>>::Guard lock_launcher_url_state(DesktopRuntime& runtime) {
  return lock_or_panic(runtime.launcher_url, "launcher URL state poisoned");
}

Guarded<std::optional<std::string>>::Guard lock_trusted_origin_state(DesktopRuntime& runtime) {
  return lock_or_panic(runtime.trusted_runtime_origin, "trusted runtime origin state poisoned");
}

Guarded<std::optional<std::string>>::Guard lock_active_agent_state(DesktopRuntime& runtime) {
  return lock_or_panic(runtime.active_agent, "active agent state poisoned");
}

// The runtime slot's panic text calls it the runtime state.
Guarded<std::optional<RuntimeChild>>::Guard lock_runtime_state(DesktopRuntime& runtime) {
  return lock_or_panic(runtime.runtime_slot, "runtime state poisoned");
}

Guarded<std::optional<std::string>>::Guard lock_close_request_state(DesktopRuntime& runtime) {
  return lock_or_panic(runtime.close_request, "close request state poisoned");
}

}  // namespace quenlark
