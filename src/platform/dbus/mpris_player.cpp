#include "platform/dbus/mpris_player.h"

#include <algorithm>
#include <limits>

namespace quenlark::platform::dbus {
namespace {

constexpr const char* root_interface = "org.mpris.MediaPlayer2";
constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";
constexpr const char* no_track = "/org/mpris/MediaPlayer2/TrackList/NoTrack";

Result<Variant> property(const Connection& bus, const std::string& name, const char* interface, const char* key,
                         Clock::time_point deadline) {
  auto reply = call(bus, name, mpris_path, properties_interface, "Get", g_variant_new("(ss)", interface, key),
                    G_VARIANT_TYPE("(v)"), deadline);
  if (!reply) return fail(reply.error());
  GVariant* value = nullptr;
  g_variant_get(reply->get(), "(v)", &value);
  return Variant(value);
}

Result<Variant> player_properties(const Connection& bus, const std::string& name, Clock::time_point deadline) {
  auto reply = call(bus, name, mpris_path, properties_interface, "GetAll", g_variant_new("(s)", mpris_player_interface),
                    G_VARIANT_TYPE("(a{sv})"), deadline);
  if (!reply) return fail(reply.error());
  return Variant(g_variant_get_child_value(reply->get(), 0));
}

Variant lookup(GVariant* dictionary, const char* key) {
  if (dictionary == nullptr) return nullptr;
  return Variant(g_variant_lookup_value(dictionary, key, nullptr));
}

std::optional<std::string> text_of(const Variant& value) {
  if (!value) return std::nullopt;
  if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH))
    return std::string(g_variant_get_string(value.get(), nullptr));
  return std::nullopt;
}

std::optional<bool> flag_of(const Variant& value) {
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
  return g_variant_get_boolean(value.get()) != FALSE;
}

// Players write lengths as 64-bit integers, as the interface asks, and sometimes in other
// integer types.
std::optional<std::int64_t> microseconds_of(const Variant& value) {
  if (!value) return std::nullopt;
  GVariant* v = value.get();
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT64))
    return static_cast<std::int64_t>(std::min<guint64>(g_variant_get_uint64(v), std::numeric_limits<std::int64_t>::max()));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v);
  return std::nullopt;
}

// The interface gives artists as a list; pages see them joined.
std::optional<std::string> artists_of(const Variant& value) {
  if (!value) return std::nullopt;
  if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return text_of(value);
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING_ARRAY)) return std::nullopt;
  std::string joined;
  gsize count = 0;
  const gchar** names = g_variant_get_strv(value.get(), &count);
  for (gsize index = 0; index < count; ++index) {
    if (index > 0) joined += ", ";
    joined += names[index];
  }
  g_free(names);
  return joined;
}

std::optional<PlayerStatus> status_of(const std::optional<std::string>& text) {
  if (text == "Playing") return PlayerStatus::playing;
  if (text == "Paused") return PlayerStatus::paused;
  if (text == "Stopped") return PlayerStatus::stopped;
  return std::nullopt;
}

// Only art that lies on this machine is offered; a remote address is never fetched.
std::optional<std::filesystem::path> artwork_file_of(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  gchar* path = g_filename_from_uri(url->c_str(), nullptr, nullptr);
  if (path == nullptr) return std::nullopt;
  std::filesystem::path file(path);
  g_free(path);
  return file;
}

// A player that ignores CanControl false could still claim single controls; the interface
// says none of them then works.
PlayerControls controls_of(GVariant* properties) {
  const auto can_control = flag_of(lookup(properties, "CanControl"));
  const auto control = [&](const char* key) -> std::optional<bool> {
    const auto can = flag_of(lookup(properties, key));
    if (can_control == false && can) return false;
    return can;
  };
  return PlayerControls{.play = control("CanPlay"),
                        .pause = control("CanPause"),
                        .next = control("CanGoNext"),
                        .previous = control("CanGoPrevious"),
                        .seek = control("CanSeek")};
}

}  // namespace

MprisPlayer::MprisPlayer(Connection bus, std::string name, Clock::time_point command_deadline,
                         std::chrono::milliseconds answer_time, std::optional<std::string> silence)
    : bus_(std::move(bus)),
      name_(std::move(name)),
      command_deadline_(command_deadline),
      answer_time_(answer_time),
      silence_(std::move(silence)) {}

Clock::time_point MprisPlayer::answer_deadline() const { return no_later_than(command_deadline_, answer_time_); }

Result<PlayerReading> MprisPlayer::read() {
  if (silence_) return fail(*silence_);
  const auto deadline = answer_deadline();
  auto properties = player_properties(bus_, name_, deadline);
  if (!properties) return fail(properties.error());
  const Variant metadata = lookup(properties->get(), "Metadata");

  PlayerReading reading;
  reading.app_id = app_id(deadline);
  reading.title = text_of(lookup(metadata.get(), "xesam:title"));
  reading.artist = artists_of(lookup(metadata.get(), "xesam:artist"));
  reading.album = text_of(lookup(metadata.get(), "xesam:album"));
  reading.status = status_of(text_of(lookup(properties->get(), "PlaybackStatus")));
  reading.position_us = microseconds_of(lookup(properties->get(), "Position"));
  reading.length_us = microseconds_of(lookup(metadata.get(), "mpris:length"));
  reading.controls = controls_of(properties->get());
  reading.artwork_file = artwork_file_of(text_of(lookup(metadata.get(), "mpris:artUrl")));
  return reading;
}

Result<bool> MprisPlayer::send(PlayerAction action, std::int64_t position_us) {
  if (silence_) return fail(*silence_);
  const auto deadline = answer_deadline();
  auto properties = player_properties(bus_, name_, deadline);
  if (!properties) return fail(properties.error());
  const PlayerControls controls = controls_of(properties->get());

  const char* method = nullptr;
  GVariant* parameters = nullptr;
  std::optional<bool> allowed;
  switch (action) {
    case PlayerAction::play: method = "Play", allowed = controls.play; break;
    case PlayerAction::pause: method = "Pause", allowed = controls.pause; break;
    case PlayerAction::next: method = "Next", allowed = controls.next; break;
    case PlayerAction::previous: method = "Previous", allowed = controls.previous; break;
    case PlayerAction::seek: {
      // The player moves only within the track it names, so the request carries its id.
      const Variant metadata = lookup(properties->get(), "Metadata");
      const auto track = text_of(lookup(metadata.get(), "mpris:trackid"));
      if (!track || *track == no_track || !g_variant_is_object_path(track->c_str())) return false;
      method = "SetPosition", allowed = controls.seek;
      parameters = g_variant_new("(ox)", track->c_str(), static_cast<gint64>(position_us));
      break;
    }
  }
  if (allowed != true) {
    if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
    return false;
  }
  auto reply = call(bus_, name_, mpris_path, mpris_player_interface, method, parameters, nullptr, deadline);
  if (!reply) return fail(reply.error());
  return true;
}

// The player's desktop entry names the app; without one, the rest of its bus name does.
std::string MprisPlayer::app_id(Clock::time_point deadline) const {
  if (auto entry = property(bus_, name_, root_interface, "DesktopEntry", deadline)) {
    if (auto text = text_of(*entry); text && !text->empty()) return *text;
  }
  return name_.substr(std::string_view(mpris_prefix).size());
}

}  // namespace quenlark::platform::dbus
