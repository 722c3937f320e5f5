#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "media/music_snapshot.h"
#include "platform/media_session.h"

namespace quenlark {

struct StoredLease;

// Runs of white space become one blank, ends are trimmed, and the whole is lower-cased by the
// full Unicode mapping (final sigma included), so the same track reported with other case or
// spacing gives the same part.
std::string normalize_fingerprint_part(std::string_view text);

// The duration in units of five seconds, halves going up.
std::uint64_t duration_bucket(std::uint64_t duration_ms);

// "provider|app|title|artist|bucket"; none when the session names no app or title or has no
// length.
std::optional<std::string> playback_fingerprint_text(const MusicSession& session);

// "sha256:" and the 64 lower-case hexadecimal digits of the text's digest.
std::string hash_playback_fingerprint(std::string_view text);

// True only while the current player plays the very track the lease was committed to.
bool session_matches_lease_fingerprint(platform::MediaSession& media, const StoredLease& lease);

}  // namespace quenlark
