#pragma once

#include <string>

#include "core/result.h"
#include "platform/dbus/bus_calls.h"
#include "platform/media_session.h"

namespace quenlark::platform::dbus {

inline constexpr const char* mpris_prefix = "org.mpris.MediaPlayer2.";
inline constexpr const char* mpris_path = "/org/mpris/MediaPlayer2";
inline constexpr const char* mpris_player_interface = "org.mpris.MediaPlayer2.Player";
inline constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";

// One player on the bus, read and driven over the connection of the command that chose it.
class MprisPlayer final : public MediaPlayer {
 public:
  // `properties` is what the player answered when the command chose it: its player properties,
  // or the error of its refusal or silence, which its reading and its requests then fail with
  // at once. Every further question to it ends by `command_deadline`.
  MprisPlayer(Connection bus, std::string name, Result<Variant> properties, Clock::time_point command_deadline);

  Result<PlayerReading> read() override;
  Result<bool> send(PlayerAction action, std::int64_t position_us) override;

 private:
  std::string app_id() const;

  Connection bus_;
  std::string name_;
  Result<Variant> properties_;
  Clock::time_point command_deadline_;
};

}  // namespace quenlark::platform::dbus
