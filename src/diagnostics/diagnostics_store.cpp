#include "diagnostics/diagnostics_store.h"

#include <system_error>

#include "diagnostics/panic_hook.h"

namespace quenlark {

DiagnosticsStore::DiagnosticsStore(MonotonicInstant started, const Clock& clock)
    : started_at(started), clock(clock) {}

const Clock& DiagnosticsStore::system_clock() {
  static const SystemClock clock;
  return clock;
}

std::uint64_t now_unix_ms(const Clock& clock) { return unix_ms(clock.wall_now()); }

Status initialize_diagnostics(DiagnosticsStore& store, const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return fail("Quenlark could not initialize local diagnostics.");
  {
    auto stored = store.directory.lock();
    if (stored.poisoned()) return fail(diagnostics_unavailable_text);
    *stored = directory;
  }
  install_crash_record_hook(directory, store.started_at);
  record_diagnostic_event(store, "lifecycle", "native_startup", "started", json::object());
  return ok();
}

}  // namespace quenlark
