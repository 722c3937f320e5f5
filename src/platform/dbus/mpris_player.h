#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/result.h"
#include "platform/dbus/bus_calls.h"
#include "platform/media_session.h"

namespace quenlark::platform::dbus {

inline constexpr const char* mpris_prefix = "org.mpris.MediaPlayer2.";
inline constexpr const char* mpris_path = "/org/mpris/MediaPlayer2";
inline constexpr const char* mpris_root_interface = "org.mpris.MediaPlayer2";
inline constexpr const char* mpris_player_interface = "org.mpris.MediaPlayer2.Player";
inline constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";

// One player on the bus, read and driven over the connection of the command that chose it.
class MprisPlayer final : public MediaPlayer {
 public:
  // `properties` and `app_id` are what the player answered when the command chose it: its
  // player properties, or the error of its refusal or silence, which its reading and its
  // requests then fail with at once; and the app it names, none when that could not be read. A
  // request waits `request_limit` for the player's answer.
  MprisPlayer(Connection bus, std::string name, Result<Variant> properties, std::optional<std::string> app_id,
              std::chrono::milliseconds request_limit);

  Result<PlayerReading> read() override;
  Result<bool> send(PlayerAction action, std::int64_t position_us) override;

 private:
  Connection bus_;
  std::string name_;
  Result<Variant> properties_;
  std::optional<std::string> app_id_;
  std::chrono::milliseconds request_limit_;
};

}  // namespace quenlark::platform::dbus
