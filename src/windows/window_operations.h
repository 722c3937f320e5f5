#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/window_system.h"

namespace quenlark {

class App;

// Moves and resizes the window onto a visible part of a display; errors are swallowed.
void keep_window_on_screen(platform::WindowSystem& windows, platform::Window& window);

// Gives `target` the place of `source`: its position and size, or, from a maximized or full-screen
// source, the place and size it comes back to, and the maximized state; errors are swallowed.
void copy_window_placement(platform::WindowSystem& windows, platform::Window& source,
                           platform::Window& target);

// Restores, places, shows and focuses the window.
Status reveal_window(platform::WindowSystem& windows, platform::Window& window);

// Brings the current main window forward: the workspace when it exists, else the launcher.
void show_main_window(App& app);

// Closes `runtime-workspace`, letting this one close pass the close guard. A page that listens
// from now on is no longer told that a workspace is ready.
void close_workspace_window(App& app);

// Where the launcher goes when it takes the workspace's place, given the stored launcher URL;
// none keeps the page it shows.
using LauncherAddress = std::function<std::optional<std::string>(const std::string& launcher_url)>;

// Puts the launcher in the workspace's place: the workspace is no longer presented and its origin
// no longer trusted, the launcher takes the workspace's placement, the workspace closes, and the
// launcher goes to `address` and is shown. Nothing is navigated or shown without a launcher URL.
void show_launcher_in_place_of_workspace(App& app, const LauncherAddress& address);

// The URL without its fragment; everything else unchanged.
std::string strip_url_fragment(std::string_view url);

}  // namespace quenlark
