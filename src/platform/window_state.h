#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/window_system.h"

namespace quenlark::platform {

// One stored placement; sizes and positions in device pixels, the size without the window
// manager's frame and the position the frame's.
struct WindowStateRecord {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  friend bool operator==(const WindowStateRecord&, const WindowStateRecord&) = default;
};

// The placement file: stored key -> placement.
using WindowStateFile = std::map<std::string, WindowStateRecord, std::less<>>;

inline constexpr std::string_view window_state_file_name = ".window-state.json";

// A missing or unreadable file reads as empty: a lost placement only costs the default one.
WindowStateFile read_window_state(const std::filesystem::path& file);
Status write_window_state(const std::filesystem::path& file, const WindowStateFile& state);

struct WindowStateSettings {
  std::filesystem::path file;
  std::function<bool(std::string_view label)> track;             // which windows are kept
  std::function<std::string(std::string_view label)> key_for;    // under which key
};

// Keeps the size, position and maximized state of the tracked windows, and whether they were
// full screen: gives a window its stored placement when it is tracked, follows it while it lives,
// and writes the file when a window closes and on save(). A maximized or full-screen window keeps
// the place and size it returns to. Used on the main thread only; it must outlive the windows it
// follows, whose handlers refer to it.
class WindowStateKeeper {
 public:
  explicit WindowStateKeeper(WindowStateSettings settings);

  // Applies the stored placement (size, position, maximized only) and follows the window. The
  // size is the window's own, without the frame, and the position the frame's. Given a window
  // not yet shown, it is shown first in that place.
  void track(const std::shared_ptr<Window>& window);
  // Captures every followed window that is shown and writes the file.
  Status save();

 private:
  void capture(Window& window);

  WindowStateSettings settings_;
  WindowStateFile state_;
  std::vector<std::weak_ptr<Window>> followed_;
};

}  // namespace quenlark::platform
