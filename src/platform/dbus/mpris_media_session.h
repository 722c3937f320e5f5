#pragma once

#include <chrono>
#include <string>

#include "platform/media_session.h"

namespace quenlark::platform::dbus {

// The media players that speak MPRIS on the session bus (or on the bus at `bus_address`).
// Every look-up, reading and request opens its own connection and ends within `call_budget`,
// whatever the players or the bus do, so a hung player never holds the calling thread longer.
class MprisMediaSession final : public MediaSession {
 public:
  explicit MprisMediaSession(std::chrono::milliseconds call_budget, std::string bus_address = {});
  Result<std::unique_ptr<MediaPlayer>> current_player() override;

 private:
  std::chrono::milliseconds call_budget_;
  std::string bus_address_;
};

}  // namespace quenlark::platform::dbus
