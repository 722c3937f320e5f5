/*
 * Builds a fingerprint of the playing track and compares it with the one stored in a lease. Each
 * text part is normalized: runs of white space collapse to one blank and the ends are trimmed. The
 * text is then lower-cased under the root locale. The parts are joined with the provider and a
 * rounded duration, and the join is hashed. session_matches_lease_fingerprint rereads the live
 * session and checks that it is playing and that its hash equals the lease's.
 */
#include "media/playback_fingerprint.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <vector>

#include "core/digest.h"
#include "core/white_space.h"
#include "media/stored_lease.h"

namespace quenlark {
namespace {

bool is_white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// A pending blank is set only once something has been kept and is written only before a later
// character, so both ends drop out: "  a \t b  " gives "a b".
icu::UnicodeString collapse_white_space(const icu::UnicodeString& text) {
  icu::UnicodeString collapsed;
  bool pending_blank = false;
  for (int32_t index = 0; index < text.length();) {
    const UChar32 c = text.char32At(index);
    // The index moves by whole code points, so a surrogate pair is never split.
    index = text.moveIndex32(index, 1);
    if (is_white_space(c)) {
      pending_blank = !collapsed.isEmpty();
      continue;
    }
    if (pending_blank) collapsed.append(UChar32(0x20));
    pending_blank = false;
    collapsed.append(c);
  }
  return collapsed;
}

}  // namespace

std::string normalize_fingerprint_part(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  auto collapsed = collapse_white_space(unicode);
  // The root locale: the same mapping on every machine, whatever the user's language.
  collapsed.toLower(icu::Locale::getRoot());
  std::string lowered;
  collapsed.toUTF8String(lowered);
  return lowered;
}

// Rounded to the nearest five seconds, halves up: 2499 ms gives 0, 7499 ms gives 1 and 7500 ms
// gives 2.
std::uint64_t duration_bucket(std::uint64_t duration_ms) { return duration_ms / 5000 + (duration_ms % 5000 >= 2500 ? 1 : 0); }

std::optional<std::string> playback_fingerprint_text(const MusicSession& session) {
  // The artist may be empty, but without an app id, a title or a length there is no fingerprint.
  if (trim_white_space(session.source_app_id).empty() || trim_white_space(session.title).empty() ||
      session.duration_ms == 0)
    return std::nullopt;
  // The provider is joined as it is; classify_media_provider already gives lower case.
  return session.provider + "|" + normalize_fingerprint_part(session.source_app_id) + "|" +
         normalize_fingerprint_part(session.title) + "|" + normalize_fingerprint_part(session.artist) + "|" +
         std::to_string(duration_bucket(session.duration_ms));
}

std::string hash_playback_fingerprint(std::string_view text) { return sha256_digest_text(sha256(text)); }

bool session_matches_lease_fingerprint(platform::MediaSession& media, const StoredLease& lease) {
  // A lease holding no fingerprint never matches.
  if (!lease.playback_fingerprint) return false;
  auto snapshot = read_media_snapshot(media, false);
  if (!snapshot || !snapshot->session) return false;
  // The same track paused or stopped does not count as playing.
  if (snapshot->session->playback_status != "playing") return false;
  const auto text = playback_fingerprint_text(*snapshot->session);
  return text && hash_playback_fingerprint(*text) == *lease.playback_fingerprint;
}

}  // namespace quenlark
