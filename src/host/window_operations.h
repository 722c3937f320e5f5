#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/window_system.h"

namespace quenlark {

class App;

// Moves and resizes the window onto a visible part of a display; errors are swallowed.
void keep_window_on_screen(platform::WindowSystem& windows, platform::Window& window);

// Gives `target` the place of `source` (maximized, or position and size); errors are swallowed.
void copy_window_placement(platform::WindowSystem& windows, platform::Window& source,
                           platform::Window& target);

// Restores, places, shows and focuses the window.
Status reveal_window(platform::WindowSystem& windows, platform::Window& window);

// Brings the current main window forward: the workspace when it exists, else the launcher.
void show_main_window(App& app);

// Closes `runtime-workspace`, letting this one close pass the close guard.
void close_workspace_window(App& app);

// The URL without its fragment; everything else unchanged.
std::string strip_url_fragment(std::string_view url);

}  // namespace quenlark
