/*
 * Lets a toolkit call go ahead only on the window thread; from any other thread it ends the host
 * through panic_and_exit, naming the call and where it was made.
 */
#include "platform/gtk/window_thread.h"

#include <string>

#include "core/panic.h"

namespace quenlark::platform::gtk {

void expect_window_thread(const MainThreadExecutor& window_thread, std::string_view call,
                          std::source_location where) {
  if (window_thread.is_current()) return;
  panic_and_exit(std::string(call) + " was called off the window thread, where GTK, GDK and WebKit may not run",
                 where);
}

}  // namespace quenlark::platform::gtk
