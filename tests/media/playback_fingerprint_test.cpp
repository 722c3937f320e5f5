/*
 * Tests how a playing track becomes a fingerprint and how that fingerprint is checked against a
 * stored lease. Each field is normalized, the length is rounded into a duration bucket, and the
 * fields are joined as provider|app|title|artist|bucket and hashed. A lease stores only that hash.
 * A fake media session stands in for the live player and counts its lookups, so the tests can see
 * whether the player was read at all.
 */
#include <gtest/gtest.h>

#include "fake/fake_media_session.h"
#include "media/playback_fingerprint.h"
#include "media/stored_lease.h"

namespace quenlark {
namespace {

// Case folding is Unicode-wide rather than byte-wise, and every run of white space, including
// non-ASCII spaces, collapses to one ASCII space with both ends trimmed. Text that is only blanks
// normalizes to the empty string.
TEST(PlaybackFingerprint, NormalizesCaseAndWhiteSpaceByTheFullUnicodeMapping) {
  const struct {
    const char* text;
    const char* normalized;
  } cases[] = {
      {"ΟΔΟΣ", "οδος"},                       // a final capital sigma becomes the final form
      {"Σ", "σ"},                             // alone it is no word's end
      {"ΟΔΟΣ ΣΟΦΙΑΣ", "οδος σοφιας"},
      {"İ", "i\xCC\x87"},                      // dotted capital I keeps its dot as a combining mark
      {"  Night   Drive\t", "night drive"},
      {"PLAYER.EXE", "player.exe"},
      {"a\xC2\xA0\xE3\x80\x80" "b\n", "a b"},  // no-break and ideographic spaces are white space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& entry : cases) EXPECT_EQ(normalize_fingerprint_part(entry.text), entry.normalized) << entry.text;
}

// Each bucket is milliseconds divided by 5000, rounded half up: 208'000 is 41.6 and gives 42,
// 212'499 is 42.4998 and gives 42, and 212'500 is exactly 42.5 and gives 43. The remainder of
// UINT64_MAX divided by 5000 is 1615, below half, so the largest input must round down without
// wrapping.
TEST(PlaybackFingerprint, BucketsDurationsInFiveSecondUnitsHalvesUp) {
  const struct {
    std::uint64_t duration_ms;
    std::uint64_t bucket;
  } cases[] = {{0, 0},        {1, 0},         {2'499, 0},          {2'500, 1},
               {7'499, 1},    {7'500, 2},     {208'000, 42},       {212'499, 42},
               {212'500, 43}, {UINT64_MAX, UINT64_MAX / 5000}};
  for (const auto& entry : cases) EXPECT_EQ(duration_bucket(entry.duration_ms), entry.bucket) << entry.duration_ms;
}

TEST(PlaybackFingerprint, HashesTheTextAsSha256) {
  EXPECT_EQ(hash_playback_fingerprint("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The provider is classified from the app id exactly as given, so untrimmed ids such as " Spotify
// " also go through classification.
MusicSession session(std::string app, std::string title, std::string artist, std::uint64_t duration_ms) {
  MusicSession result;
  result.source_app_id = std::move(app);
  result.provider = classify_media_provider(result.source_app_id);
  result.title = std::move(title);
  result.artist = std::move(artist);
  result.duration_ms = duration_ms;
  result.playback_status = "playing";
  return result;
}

// An empty artist still leaves its field, giving two adjacent separators. A blank app, a blank
// title or a zero length yields no fingerprint text at all.
TEST(PlaybackFingerprint, NeedsAnAppATitleAndALength) {
  EXPECT_EQ(playback_fingerprint_text(session(" Spotify ", "  Night   Drive\t", "", 208'000)),
            "spotify|spotify|night drive||42");
  EXPECT_FALSE(playback_fingerprint_text(session("  ", "Night Drive", "", 208'000)));
  EXPECT_FALSE(playback_fingerprint_text(session("player", " \t", "", 208'000)));
  EXPECT_FALSE(playback_fingerprint_text(session("player", "Night Drive", "", 0)));
}

// The length is in microseconds, so 208'000'000 is 208'000 ms, which is bucket 42, matching the
// text the lease below was hashed from.
platform::PlayerReading playing(std::string app, std::string title, std::string artist, std::int64_t length_us,
                                platform::PlayerStatus status = platform::PlayerStatus::playing) {
  platform::PlayerReading reading;
  reading.app_id = std::move(app);
  reading.title = std::move(title);
  reading.artist = std::move(artist);
  reading.length_us = length_us;
  reading.status = status;
  return reading;
}

// Only the hash is kept, so a match must rebuild byte-identical text from the live player and hash
// it again.
StoredLease committed_to(const std::string& text) {
  StoredLease lease;
  lease.state = "playing";
  lease.playback_fingerprint = hash_playback_fingerprint(text);
  return lease;
}

// Case and spacing differences still match because each part is normalized before hashing. A
// length of 212'499'000 µs stays in bucket 42, while 212'500'000 µs moves to 43 and fails. A match
// also needs a status that reads as playing: paused, unknown or no player at all never match.
TEST(PlaybackFingerprint, MatchesOnlyTheSameTrackStillPlaying) {
  const auto lease = committed_to("system|player.exe|night drive|the testers|42");
  const struct {
    const char* name;
    std::optional<platform::PlayerReading> player;
    bool matches;
  } cases[] = {
      {"same track", playing("player.exe", "Night Drive", "The Testers", 208'000'000), true},
      {"other case and spacing", playing("PLAYER.EXE", "  night   DRIVE ", "the  testers", 208'000'000), true},
      {"a few seconds longer", playing("player.exe", "Night Drive", "The Testers", 212'499'000), true},
      {"next bucket", playing("player.exe", "Night Drive", "The Testers", 212'500'000), false},
      {"paused", playing("player.exe", "Night Drive", "The Testers", 208'000'000, platform::PlayerStatus::paused), false},
      {"status unreadable", [] {
         auto reading = playing("player.exe", "Night Drive", "The Testers", 208'000'000);
         // Clearing the optional status means the status cannot be read, which is a different case
         // from a status that reads as paused.
         reading.status.reset();
         return std::optional(reading);
       }(), false},
      {"another app", playing("other.exe", "Night Drive", "The Testers", 208'000'000), false},
      {"blank title", playing("player.exe", "  ", "The Testers", 208'000'000), false},
      {"no player", std::nullopt, false},
  };
  for (const auto& entry : cases) {
    fake::FakeMediaSession media;
    media.set_player(entry.player);
    EXPECT_EQ(session_matches_lease_fingerprint(media, lease), entry.matches) << entry.name;
  }
}

// A lookup count of zero shows that the missing fingerprint is checked before the session is
// queried.
TEST(PlaybackFingerprint, ALeaseWithoutFingerprintNeverMatchesAndReadsNothing) {
  fake::FakeMediaSession media;
  media.set_player(playing("player.exe", "Night Drive", "", 208'000'000));
  StoredLease lease;
  lease.state = "playing";
  EXPECT_FALSE(session_matches_lease_fingerprint(media, lease));
  EXPECT_EQ(media.lookups(), 0);
}

// A failure to read the session comes back as a plain non-match rather than as an error.
TEST(PlaybackFingerprint, AnUnreadableSessionIsNoMatch) {
  fake::FakeMediaSession media;
  media.fail_with("The name is not activatable (org.freedesktop.DBus.Error.ServiceUnknown)");
  EXPECT_FALSE(session_matches_lease_fingerprint(media, committed_to("system|player.exe|night drive||42")));
}

}  // namespace
}  // namespace quenlark
