#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "platform/media_session.h"

namespace quenlark {

struct MusicCapabilities {
  bool play = false;
  bool pause = false;
  bool next = false;
  bool previous = false;
  bool seek = false;
};

// The current player as the pages see it.
struct MusicSession {
  std::string source_app_id;
  std::string provider;
  std::string title;
  std::string artist;
  std::string album;
  std::optional<std::string> artwork_data_url;
  std::string playback_status;
  std::uint64_t position_ms = 0;
  std::uint64_t duration_ms = 0;
  MusicCapabilities capabilities;
};

// `available` and `message` exist for pages running without a host; the host always answers
// available with no message.
struct MusicSnapshot {
  bool available = true;
  std::optional<MusicSession> session;
  std::optional<std::string> message;
};

// Compact, keys in declaration order.
ordered_json to_json(const MusicSnapshot& snapshot);

// "spotify", "soundcloud", "youtube" or "system", by what the app id names (ASCII case ignored).
std::string classify_media_provider(std::string_view app_id);

// The current player, read afresh; no session when no player is active.
Result<MusicSnapshot> read_media_snapshot(platform::MediaSession& media, bool include_artwork);

}  // namespace quenlark
