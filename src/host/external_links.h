#pragma once

#include <string_view>

#include "core/result.h"
#include "platform/window_system.h"

namespace quenlark {

class App;

// Hands a plain HTTPS address to the desktop's default browser.
Status open_external_url(App& app, const platform::Window& caller, std::string_view url);

// Brings the product's window to the front.
Status focus_quenlark(App& app, platform::Window& caller);

}  // namespace quenlark
