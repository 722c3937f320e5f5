#pragma once

#include <chrono>
#include <string>

#include "platform/media_session.h"

namespace quenlark::platform::dbus {

// How long the media players get.
struct MprisLimits {
  // Each player's own time to answer while the current player is chosen: the players are asked
  // side by side, so one that hangs costs this once, not once for every player behind it, and
  // ranks below every player that answered within it.
  std::chrono::milliseconds player_answer{1'000};
  // A whole command: connecting to the bus, choosing the current player and reading it or
  // sending it a request all end within this, whatever the players or the bus do. The chosen
  // player is asked twice (its state, then its app id or the request), and each of its answers
  // may take the rest of this time.
  std::chrono::milliseconds command_limit{4'000};
};

// The media players that speak MPRIS on the session bus (or on the bus at `bus_address`). Every
// command opens its own connection and keeps nothing between commands, so commands may run on
// any threads at once.
class MprisMediaSession final : public MediaSession {
 public:
  explicit MprisMediaSession(MprisLimits limits, std::string bus_address = {});
  Result<std::unique_ptr<MediaPlayer>> current_player() override;

 private:
  MprisLimits limits_;
  std::string bus_address_;
};

}  // namespace quenlark::platform::dbus
