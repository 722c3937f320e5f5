#include "platform/dbus/mpris_player.h"

#include "platform/dbus/mpris_properties.h"

namespace quenlark::platform::dbus {
namespace {

constexpr const char* root_interface = "org.mpris.MediaPlayer2";
constexpr const char* no_track = "/org/mpris/MediaPlayer2/TrackList/NoTrack";

}  // namespace

MprisPlayer::MprisPlayer(Connection bus, std::string name, Result<Variant> properties,
                         Clock::time_point command_deadline)
    : bus_(std::move(bus)),
      name_(std::move(name)),
      properties_(std::move(properties)),
      command_deadline_(command_deadline) {}

Result<PlayerReading> MprisPlayer::read() {
  if (!properties_) return fail(properties_.error());
  PlayerReading reading = reading_of(properties_->get());
  reading.app_id = app_id();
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
  auto reply = call(bus_, name_, mpris_path, mpris_player_interface, method, parameters, nullptr, command_deadline_);
  if (!reply) return fail(reply.error());
  return true;
}

// The player's desktop entry names the app; without one, the rest of its bus name does.
std::string MprisPlayer::app_id() const {
  if (auto reply = call(bus_, name_, mpris_path, properties_interface, "Get",
                        g_variant_new("(ss)", root_interface, "DesktopEntry"), G_VARIANT_TYPE("(v)"),
                        command_deadline_)) {
    const Variant entry(g_variant_get_child_value(reply->get(), 0));
    const Variant value(g_variant_get_variant(entry.get()));
    if (auto text = text_value_of(value.get()); text && !text->empty()) return *text;
  }
  return name_.substr(std::string_view(mpris_prefix).size());
}

}  // namespace quenlark::platform::dbus
