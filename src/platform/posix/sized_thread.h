#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "core/result.h"

namespace quenlark::platform {

// Runs `body` on a new named thread with a stack of `stack_bytes` and waits for it to end. Fails
// with the system's text when the thread cannot be started. `body` must not let anything escape.
Status run_on_sized_thread(std::string_view name, std::size_t stack_bytes,
                           std::function<void()> body);

}  // namespace quenlark::platform
