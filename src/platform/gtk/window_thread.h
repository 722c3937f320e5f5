#pragma once

#include <future>
#include <memory>
#include <source_location>
#include <string_view>

#include "core/main_thread.h"

namespace quenlark::platform::gtk {

// Ends the host, through the panic hook, when `call` is about to reach GTK, GDK or WebKit from
// a thread other than the window thread. None of the three is thread-safe: on X11 a display
// query from a second thread races the window thread over the display's error traps and can
// leave it spinning for good, so such a call is stopped before it is made, in every build.
void expect_window_thread(const MainThreadExecutor& window_thread, std::string_view call,
                          std::source_location where = std::source_location::current());

// Runs `body` on the window thread and waits for its answer; inline when already there. Gives
// `stopped` when the window thread's loop no longer runs the work.
template <class R, class F>
R call_on_window_thread(MainThreadExecutor& window_thread, F&& body, R stopped) {
  if (window_thread.is_current()) return body();
  // Shared, so that work the loop drops unrun breaks the promise instead of leaving us waiting.
  auto answer = std::make_shared<std::promise<R>>();
  auto future = answer->get_future();
  if (!window_thread.post([answer, &body] { answer->set_value(body()); })) return stopped;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return stopped;
  }
}

}  // namespace quenlark::platform::gtk
