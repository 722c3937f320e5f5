#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"

namespace quenlark::platform {

enum class PlayerStatus { stopped, playing, paused };

// What a player says it accepts now; none where it could not be read.
struct PlayerControls {
  std::optional<bool> play;
  std::optional<bool> pause;
  std::optional<bool> next;
  std::optional<bool> previous;
  std::optional<bool> seek;
};

// One reading of a player; every field the player did not give, or gave in another form, is
// none.
struct PlayerReading {
  std::optional<std::string> app_id;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<PlayerStatus> status;
  std::optional<std::int64_t> position_us;
  std::optional<std::int64_t> length_us;
  PlayerControls controls;
  // The cover art when the player names a file on this machine; remote art is never fetched.
  std::optional<std::filesystem::path> artwork_file;
};

enum class PlayerAction { play, pause, next, previous, seek };

// The player the system considers current, handed to one command. Its reading is taken with the
// look-up that found it and ends within the time that command was given; a request, which can
// only follow the look-up, is given that time again. Errors are the system's own text.
class MediaPlayer {
 public:
  virtual ~MediaPlayer() = default;
  virtual Result<PlayerReading> read() = 0;
  // True when the player took the request; false when it says it cannot do that now.
  virtual Result<bool> send(PlayerAction action, std::int64_t position_us) = 0;
};

// What a command wants of the current player, so that it is asked for no more than that.
enum class PlayerUse { read, control };

// The system's media session.
class MediaSession {
 public:
  virtual ~MediaSession() = default;
  // Null when no player is active, or when the system cannot say which players there are; an
  // error only when the session itself cannot be reached.
  virtual Result<std::unique_ptr<MediaPlayer>> current_player(PlayerUse use) = 0;
};

}  // namespace quenlark::platform
