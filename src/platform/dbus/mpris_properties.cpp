#include "platform/dbus/mpris_properties.h"

#include <algorithm>
#include <limits>

namespace quenlark::platform::dbus {
namespace {

bool has_type(const Variant& value, const GVariantType* type) {
  return value && g_variant_is_of_type(value.get(), type);
}

// The value under `key`, of whatever type; null when `dictionary` is no a{sv} dictionary, which
// is the one kind of value GLib will look a key up in without complaint.
Variant entry(GVariant* dictionary, const char* key) {
  if (dictionary == nullptr || !g_variant_is_of_type(dictionary, G_VARIANT_TYPE_VARDICT)) return nullptr;
  return Variant(g_variant_lookup_value(dictionary, key, nullptr));
}

std::optional<std::string> text_of(const Variant& value) {
  if (!has_type(value, G_VARIANT_TYPE_STRING)) return std::nullopt;
  return std::string(g_variant_get_string(value.get(), nullptr));
}

std::optional<bool> flag_of(const Variant& value) {
  if (!has_type(value, G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
  return g_variant_get_boolean(value.get()) != FALSE;
}

// The interface asks for 64-bit integers; some players write times in other integer types.
std::optional<std::int64_t> microseconds_of(const Variant& value) {
  if (has_type(value, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(value.get());
  if (has_type(value, G_VARIANT_TYPE_UINT64))
    return static_cast<std::int64_t>(
        std::min<guint64>(g_variant_get_uint64(value.get()), std::numeric_limits<std::int64_t>::max()));
  if (has_type(value, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(value.get());
  if (has_type(value, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(value.get());
  return std::nullopt;
}

// The interface gives artists as a list, some players as one text; pages see them joined.
std::optional<std::string> artists_of(const Variant& value) {
  if (has_type(value, G_VARIANT_TYPE_STRING)) return text_of(value);
  if (!has_type(value, G_VARIANT_TYPE_STRING_ARRAY)) return std::nullopt;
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

// Only art that lies on this machine is offered; a remote address is never fetched.
std::optional<std::filesystem::path> artwork_file_of(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  gchar* path = g_filename_from_uri(url->c_str(), nullptr, nullptr);
  if (path == nullptr) return std::nullopt;
  std::filesystem::path file(path);
  g_free(path);
  return file;
}

}  // namespace

Variant properties_of_reply(GVariant* reply) {
  if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(a{sv})"))) return nullptr;
  return Variant(g_variant_get_child_value(reply, 0));
}

PlayerReading reading_of(GVariant* properties) {
  const Variant metadata = entry(properties, "Metadata");
  PlayerReading reading;
  reading.title = text_of(entry(metadata.get(), "xesam:title"));
  reading.artist = artists_of(entry(metadata.get(), "xesam:artist"));
  reading.album = text_of(entry(metadata.get(), "xesam:album"));
  reading.status = playback_status_of(properties);
  reading.position_us = microseconds_of(entry(properties, "Position"));
  reading.length_us = microseconds_of(entry(metadata.get(), "mpris:length"));
  reading.controls = controls_of(properties);
  reading.artwork_file = artwork_file_of(text_of(entry(metadata.get(), "mpris:artUrl")));
  return reading;
}

std::optional<PlayerStatus> playback_status_of(GVariant* properties) {
  const auto text = text_of(entry(properties, "PlaybackStatus"));
  if (text == "Playing") return PlayerStatus::playing;
  if (text == "Paused") return PlayerStatus::paused;
  if (text == "Stopped") return PlayerStatus::stopped;
  return std::nullopt;
}

// A player that ignores CanControl false could still claim single controls; the interface
// says none of them then works.
PlayerControls controls_of(GVariant* properties) {
  const auto can_control = flag_of(entry(properties, "CanControl"));
  const auto control = [&](const char* key) -> std::optional<bool> {
    const auto can = flag_of(entry(properties, key));
    if (can_control == false && can) return false;
    return can;
  };
  return PlayerControls{.play = control("CanPlay"),
                        .pause = control("CanPause"),
                        .next = control("CanGoNext"),
                        .previous = control("CanGoPrevious"),
                        .seek = control("CanSeek")};
}

// The interface gives the id as an object path; some players send it as a text holding one.
std::optional<std::string> track_id_of(GVariant* properties) {
  const Variant metadata = entry(properties, "Metadata");
  const Variant track = entry(metadata.get(), "mpris:trackid");
  if (!has_type(track, G_VARIANT_TYPE_OBJECT_PATH) && !has_type(track, G_VARIANT_TYPE_STRING)) return std::nullopt;
  const gchar* path = g_variant_get_string(track.get(), nullptr);
  if (!g_variant_is_object_path(path)) return std::nullopt;
  return std::string(path);
}

std::optional<std::string> text_value_of(GVariant* value) {
  if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return std::nullopt;
  return std::string(g_variant_get_string(value, nullptr));
}

}  // namespace quenlark::platform::dbus
