#pragma once

#include <string_view>

#include "host/desktop_runtime.h"

namespace quenlark {

// Stops watching a web view; a poisoned registry leaves it as it is.
void unregister_renderer(DesktopRuntime& runtime, std::string_view label);

}  // namespace quenlark
