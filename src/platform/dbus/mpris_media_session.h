#pragma once

#include <chrono>
#include <string>

#include "platform/media_session.h"

namespace quenlark::platform::dbus {

// How long the media players get.
struct MprisLimits {
  // Connecting to the bus, choosing the current player and reading it end within this, whatever
  // the players or the bus do. The players are asked side by side, each question bounded by it,
  // so one that hangs costs this once, not once for every player behind it, and ranks below
  // every player that answered; what a reading needs is asked at once, so a player that answers
  // each question within it is read as a fast one is. A request can only follow the choice, and
  // gets this time again of its own.
  std::chrono::milliseconds command_limit{4'000};
};

// The media players that speak MPRIS on the session bus (or on the bus at `bus_address`). Every
// command opens its own connection and keeps nothing between commands, so commands may run on
// any threads at once.
class MprisMediaSession final : public MediaSession {
 public:
  explicit MprisMediaSession(MprisLimits limits, std::string bus_address = {});
  Result<std::unique_ptr<MediaPlayer>> current_player(PlayerUse use) override;

 private:
  MprisLimits limits_;
  std::string bus_address_;
};

}  // namespace quenlark::platform::dbus
