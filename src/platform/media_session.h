#pragma once

#include <optional>
#include <string>

#include "core/result.h"

namespace quenlark::platform {

enum class PlaybackStatus { closed, opened, changing, stopped, playing, paused };

// What the system's current media player shows.
struct MediaState {
  std::string source_app;
  std::string title;
  std::string artist;
  std::string album;
  PlaybackStatus status = PlaybackStatus::closed;
};

enum class MediaCommand { play, pause, toggle, next, previous, stop };

// The system's media session: the player it considers current, read and driven.
class MediaSession {
 public:
  virtual ~MediaSession() = default;
  // Nothing when no player is active.
  virtual Result<std::optional<MediaState>> current() = 0;
  virtual Result<bool> send(MediaCommand command) = 0;
};

}  // namespace quenlark::platform
