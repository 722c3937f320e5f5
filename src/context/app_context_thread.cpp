/*
 * Runs the context builder on a thread of its own with a larger stack and hands the result back to
 * the caller. Any failure on that thread becomes an immediate process exit, so a caller either
 * gets a full context or never returns.
 */
#include "context/app_context_thread.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/panic.h"
#include "platform/posix/sized_thread.h"

namespace quenlark {

AppContext run_context_builder(EmbeddedAssetTable table, const ContextBuilder& builder) {
  return builder(table);
}

AppContext build_app_context_on_thread(EmbeddedAssetTable table, const ContextBuilder& builder) {
  // The thread writes these and the caller reads them only after run_on_sized_thread has returned.
  std::optional<AppContext> built;
  bool panicked = false;
  Status started = platform::run_on_sized_thread("app-context", context_thread_stack_bytes, [&] {
    try {
      built = run_context_builder(table, builder);
    } catch (const Panic&) {
      panicked = true;  // the panic hook has already reported it
    } catch (const std::exception& error) {
      // Other exceptions go through report_panic, so both kinds are reported once before the exit
      // below.
      report_panic(error.what());
      panicked = true;
    }
  });
  if (!started) panic("unable to create thread with 8MiB stack: " + started.error());
  if (panicked || !built) {
    std::fputs("Quenlark's application context panicked during creation\n", stderr);
    std::fflush(stderr);
    // _Exit skips atexit handlers and static destructors, so nothing runs after the message is
    // flushed.
    std::_Exit(panic_exit_code);
  }
  return std::move(*built);
}

}  // namespace quenlark
