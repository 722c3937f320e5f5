#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/dbus/bus_calls.h"
#include "platform/media_session.h"

namespace quenlark::platform::dbus {

inline constexpr const char* mpris_prefix = "org.mpris.MediaPlayer2.";
inline constexpr const char* mpris_path = "/org/mpris/MediaPlayer2";
inline constexpr const char* mpris_player_interface = "org.mpris.MediaPlayer2.Player";

// One player on the bus, read and driven over the connection of the command that chose it.
class MprisPlayer final : public MediaPlayer {
 public:
  // Every question to the player waits at most `answer_time` and ends by `command_deadline`.
  // A player chosen although it did not answer before carries that `silence`, and every later
  // question fails with it at once instead of waiting on the player again.
  MprisPlayer(Connection bus, std::string name, Clock::time_point command_deadline,
              std::chrono::milliseconds answer_time, std::optional<std::string> silence = std::nullopt);

  Result<PlayerReading> read() override;
  Result<bool> send(PlayerAction action, std::int64_t position_us) override;

 private:
  Clock::time_point answer_deadline() const;
  std::string app_id(Clock::time_point deadline) const;

  Connection bus_;
  std::string name_;
  Clock::time_point command_deadline_;
  std::chrono::milliseconds answer_time_;
  std::optional<std::string> silence_;
};

}  // namespace quenlark::platform::dbus
