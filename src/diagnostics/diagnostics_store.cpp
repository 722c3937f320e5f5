/*
 * Creates the diagnostics directory and stores its path before installing the crash hook and
 * logging the startup event.
 */
#include "diagnostics/diagnostics_store.h"

#include <system_error>

#include "diagnostics/panic_hook.h"

namespace quenlark {

Status initialize_diagnostics(DiagnosticsStore& store, const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return fail("Quenlark could not initialize local diagnostics.");
  {
    auto stored = store.directory.lock();
    if (stored.poisoned()) return fail(diagnostics_unavailable_text);
    *stored = directory;
  }
  // The path is stored first, so the startup event below is written to the log as well as to the
  // history.
  install_crash_record_hook(directory, store.started_at);
  record_diagnostic_event(store, "lifecycle", "native_startup", "started", json::object());
  return ok();
}

}  // namespace quenlark
