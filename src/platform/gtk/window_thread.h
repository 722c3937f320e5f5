#pragma once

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

}  // namespace quenlark::platform::gtk
