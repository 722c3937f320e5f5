/*
 * Reads the current player into a MusicSnapshot for the pages and writes it as JSON.
 * read_media_snapshot asks the media session for its player, takes one reading, and session_of
 * fills every missing field with a default. Default text is empty, position and length are zero,
 * the status is "changing" and each capability is false. to_json then writes the fields in a fixed
 * order with null for absent values.
 */
#include "media/music_snapshot.h"

#include <algorithm>

#include "media/media_artwork.h"

namespace quenlark {
namespace {

// An absent status, or a value outside the three known ones, reads as "changing".
std::string status_text(const std::optional<platform::PlayerStatus>& status) {
  if (!status) return "changing";
  switch (*status) {
    case platform::PlayerStatus::stopped: return "stopped";
    case platform::PlayerStatus::playing: return "playing";
    case platform::PlayerStatus::paused: return "paused";
  }
  return "changing";
}

std::uint64_t whole_ms(const std::optional<std::int64_t>& microseconds) {
  // A missing or negative time reads as zero, and microseconds are truncated to whole
  // milliseconds: 1999999 µs gives 1999 ms.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(microseconds.value_or(0), 0)) / 1000;
}

MusicCapabilities capabilities_of(const platform::PlayerControls& controls) {
  return MusicCapabilities{.play = controls.play.value_or(false),
                           .pause = controls.pause.value_or(false),
                           .next = controls.next.value_or(false),
                           .previous = controls.previous.value_or(false),
                           .seek = controls.seek.value_or(false)};
}

MusicSession session_of(const platform::PlayerReading& reading, bool include_artwork) {
  MusicSession session;
  // Missing text becomes empty, so the page always gets strings; the provider is then derived from
  // the app id.
  session.source_app_id = reading.app_id.value_or("");
  session.provider = classify_media_provider(session.source_app_id);
  session.title = reading.title.value_or("");
  session.artist = reading.artist.value_or("");
  session.album = reading.album.value_or("");
  // Artwork is read only when asked for and when the player names a file; a failed read leaves it
  // null.
  if (include_artwork && reading.artwork_file) session.artwork_data_url = read_artwork_data_url(*reading.artwork_file);
  session.playback_status = status_text(reading.status);
  session.position_ms = whole_ms(reading.position_us);
  session.duration_ms = whole_ms(reading.length_us);
  session.capabilities = capabilities_of(reading.controls);
  return session;
}

template <class Value>
ordered_json optional_json(const std::optional<Value>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

ordered_json to_json(const MusicSnapshot& snapshot) {
  ordered_json object = ordered_json::object();
  object["available"] = snapshot.available;
  if (!snapshot.session) {
    // No player gives a null session, not an empty object.
    object["session"] = nullptr;
  } else {
    const MusicSession& session = *snapshot.session;
    ordered_json entry = ordered_json::object();
    entry["source_app_id"] = session.source_app_id;
    entry["provider"] = session.provider;
    entry["title"] = session.title;
    entry["artist"] = session.artist;
    entry["album"] = session.album;
    entry["artwork_data_url"] = optional_json(session.artwork_data_url);
    entry["playback_status"] = session.playback_status;
    entry["position_ms"] = session.position_ms;
    entry["duration_ms"] = session.duration_ms;
    entry["capabilities"] = ordered_json{{"play", session.capabilities.play},
                                         {"pause", session.capabilities.pause},
                                         {"next", session.capabilities.next},
                                         {"previous", session.capabilities.previous},
                                         {"seek", session.capabilities.seek}};
    object["session"] = std::move(entry);
  }
  object["message"] = optional_json(snapshot.message);
  return object;
}

std::string classify_media_provider(std::string_view app_id) {
  // Only ASCII A to Z are lowered; other bytes, UTF-8 sequences included, stay as they are.
  std::string lowered(app_id);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  // A substring test, and the first name in this order wins: "SoundCloudDesktop" gives
  // "soundcloud", and an id naming both spotify and youtube gives "spotify".
  for (const char* provider : {"spotify", "soundcloud", "youtube"})
    if (lowered.find(provider) != std::string::npos) return provider;
  return "system";
}

Result<MusicSnapshot> read_media_snapshot(platform::MediaSession& media, bool include_artwork) {
  auto player = media.current_player(platform::PlayerUse::read);
  if (!player) return fail(player.error());
  // No active player is not an error: the default snapshot is available with no session.
  if (!*player) return MusicSnapshot{};
  auto reading = (*player)->read();
  if (!reading) return fail(reading.error());
  return MusicSnapshot{.session = session_of(*reading, include_artwork)};
}

}  // namespace quenlark
