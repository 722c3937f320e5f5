#include "platform/dbus/mpris_player.h"

#include "platform/dbus/mpris_properties.h"

namespace quenlark::platform::dbus {
namespace {

constexpr const char* no_track = "/org/mpris/MediaPlayer2/TrackList/NoTrack";

}  // namespace

MprisPlayer::MprisPlayer(Connection bus, std::string name, Result<Variant> properties,
                         std::optional<std::string> app_id, std::chrono::milliseconds request_limit)
    : bus_(std::move(bus)),
      name_(std::move(name)),
      properties_(std::move(properties)),
      app_id_(std::move(app_id)),
      request_limit_(request_limit) {}

Result<PlayerReading> MprisPlayer::read() {
  if (!properties_) return fail(properties_.error());
  PlayerReading reading = reading_of(properties_->get());
  reading.app_id = app_id_;
  return reading;
}

Result<bool> MprisPlayer::send(PlayerAction action, std::int64_t position_us) {
  if (!properties_) return fail(properties_.error());
  const PlayerControls controls = controls_of(properties_->get());

  const char* method = nullptr;
  std::optional<bool> allowed;
  std::optional<std::string> track;
  switch (action) {
    case PlayerAction::play: method = "Play", allowed = controls.play; break;
    case PlayerAction::pause: method = "Pause", allowed = controls.pause; break;
    case PlayerAction::next: method = "Next", allowed = controls.next; break;
    case PlayerAction::previous: method = "Previous", allowed = controls.previous; break;
    case PlayerAction::seek:
      // The player moves only within the track it names, so the request carries its id.
      track = track_id_of(properties_->get());
      if (!track || *track == no_track) return false;
      method = "SetPosition", allowed = controls.seek;
      break;
  }
  if (allowed != true) return false;
  GVariant* parameters = track ? g_variant_new("(ox)", track->c_str(), static_cast<gint64>(position_us)) : nullptr;
  // The request can only follow the answer that chose the player, so it gets a bound of its own:
  // a player that answers each call within the limit is driven as a fast one is.
  auto reply = call(bus_, name_, mpris_path, mpris_player_interface, method, parameters, nullptr,
                    Clock::now() + request_limit_);
  if (!reply) return fail(reply.error());
  return true;
}

}  // namespace quenlark::platform::dbus
