#pragma once

#include <optional>
#include <stop_token>

#include "core/result.h"
#include "platform/window_system.h"

namespace quenlark {

class App;

// The page command: checks the update service again, downloads the offered package with
// progress, asks the pages to save, stops the runtime and starts the verified installer, which
// ends the host with code 0 (the answer is then nothing: the host is leaving). `false` when no
// newer release is offered; every failure is one sentence for the page and leaves the host
// running. Only an installer that cannot start brings the runtime back.
Result<std::optional<bool>> install_update(App& app, const platform::Window& caller, std::stop_token stop = {});

}  // namespace quenlark
