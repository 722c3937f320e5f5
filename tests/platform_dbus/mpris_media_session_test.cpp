/*
 * Tests MprisMediaSession, which reads and drives media players over D-Bus, on a private session
 * bus. The fake players live either in this process or in a child process that can be suspended.
 * read_media_snapshot chooses the current player and reports its session. control_media_session
 * turns an action name into a player method call and gives true, false where the player says it
 * cannot, or an error text. Players rank playing above paused above stopped, and a player that
 * does not answer within the command limit ranks below any player that does, however slow. Artwork
 * is embedded as a data URL only when asked for, and only for a regular local image.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "core/bytes.h"
#include "fake/fake_mpris_player.h"
#include "fake/hang_limit.h"
#include "fake/mpris_player_process.h"
#include "fake/temporary_tree.h"
#include "glib_complaints.h"
#include "media/media_artwork.h"
#include "media/music_control.h"
#include "media/music_snapshot.h"
#include "platform/dbus/mpris_media_session.h"

namespace quenlark::platform::dbus {
namespace {

using namespace std::chrono_literals;

// Members start in declaration order; the bus must exist before the session names its address.
class MprisSessionOnBus : public ::testing::Test {
 protected:
  fake::PrivateSessionBus bus_;
  // Default limits. Tests that wait out a silent player build their own session with a shorter
  // limit.
  MprisMediaSession media_{MprisLimits{}, bus_.address()};

  MusicSnapshot snapshot(bool include_artwork = false) { return snapshot_of(media_, include_artwork); }
  MusicSnapshot snapshot_of(MprisMediaSession& media, bool include_artwork = false) {
    auto read = read_media_snapshot(media, include_artwork);
    // EXPECT rather than ASSERT, so a failed read is reported, an empty snapshot is returned and
    // the test goes on.
    EXPECT_TRUE(read) << read.error();
    return read.value_or(MusicSnapshot{});
  }
};

TEST_F(MprisSessionOnBus, ReadsThePlayingPlayer) {
  fake::FakeMprisPlayer player(bus_.address(), "fakeplayer");
  ASSERT_TRUE(player.owned());
  // The fake player's default state: position 1234 ms, length 208000 ms, every capability, and no
  // artwork since none was asked for.
  EXPECT_EQ(to_compact_json(to_json(snapshot())),
            R"({"available":true,"session":{"source_app_id":"fakeplayer","provider":"system","title":"Night Drive",)"
            R"("artist":"The Testers","album":"Fixtures","artwork_data_url":null,"playback_status":"playing",)"
            R"("position_ms":1234,"duration_ms":208000,"capabilities":{"play":true,"pause":true,"next":true,)"
            R"("previous":true,"seek":true}},"message":null})");
}

TEST_F(MprisSessionOnBus, WithoutAPlayerThereIsNoSession) {
  // With no player the bus is still available. Any action, even an unsupported one, fails for want
  // of a session before the action is judged.
  EXPECT_EQ(to_compact_json(to_json(snapshot())), R"({"available":true,"session":null,"message":null})");
  for (const char* action : {"play", "stop", ""})
    EXPECT_EQ(control_media_session(media_, action, std::nullopt).error(), "No music session is active.");
}

TEST_F(MprisSessionOnBus, PrefersAPlayingPlayerThenAPausedOne) {
  // Playing, and first in name order, but hung: it ranks below every player that answers. Each
  // command waits it out, so the limit is short.
  fake::MprisPlayerProcess silent(bus_.address(), "a_silent", "Playing", "Silent Song");
  // Waits until the child owns its name, so the name is listed while the process is stopped.
  ASSERT_TRUE(silent.ready());
  silent.suspend();
  fake::MprisPlayerState paused;
  paused.playback_status = "Paused";
  paused.title = "Paused Song";
  fake::MprisPlayerState stopped;
  stopped.playback_status = "Stopped";
  stopped.title = "Stopped Song";
  fake::MprisPlayerState playing;
  playing.title = "Playing Song";
  fake::FakeMprisPlayer first(bus_.address(), "a_stopped", stopped);
  fake::FakeMprisPlayer second(bus_.address(), "b_paused", paused);
  // A 1000 ms limit, since every reading waits out the silent player that sorts first.
  MprisMediaSession brisk({.command_limit = 1'000ms}, bus_.address());
  {
    fake::FakeMprisPlayer third(bus_.address(), "c_playing", playing);
    // c_playing wins over the paused and stopped players, although a_silent also claims to play
    // and sorts first.
    EXPECT_EQ(snapshot_of(brisk).session->title, "Playing Song");
  }
  // Once c_playing is gone, the paused player wins over a_stopped, which sorts ahead of it.
  const auto session = snapshot_of(brisk).session;
  EXPECT_EQ(session->title, "Paused Song");
  EXPECT_EQ(session->playback_status, "paused");
}

TEST_F(MprisSessionOnBus, NamesTheAppByItsBusNameWithoutADesktopEntry) {
  fake::MprisPlayerState state;
  state.desktop_entry.reset();
  state.playback_status = "Buffering";
  state.length_us.reset();
  state.artists.clear();
  // With no desktop entry, the app is named by the bus name's suffix. Buffering reads as changing,
  // a missing length as 0, and no artists as an empty artist.
  fake::FakeMprisPlayer player(bus_.address(), "Spotify.instance42", state);
  const auto session = snapshot().session.value();
  EXPECT_EQ(session.source_app_id, "Spotify.instance42");
  EXPECT_EQ(session.provider, "spotify");
  EXPECT_EQ(session.playback_status, "changing");
  EXPECT_EQ(session.duration_ms, 0u);
  EXPECT_EQ(session.artist, "");
}

TEST_F(MprisSessionOnBus, SendsTheTransportRequestsThePlayerAccepts) {
  fake::FakeMprisPlayer player(bus_.address(), "fakeplayer");
  for (const char* action : {"play", "pause", "next", "previous"}) {
    // The position given to these actions is ignored, as the recorded calls show.
    auto sent = control_media_session(media_, action, 1500);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_TRUE(*sent);
  }
  // 1500 ms becomes 1500000 microseconds in SetPosition on the current track id. A seek without a
  // position goes to 0.
  EXPECT_EQ(control_media_session(media_, "seek", 1500), true);
  EXPECT_EQ(control_media_session(media_, "seek", std::nullopt), true);
  EXPECT_EQ(player.calls(), (std::vector<std::string>{"Play", "Pause", "Next", "Previous",
                                                      "SetPosition /org/quenlark/tests/track/1 1500000",
                                                      "SetPosition /org/quenlark/tests/track/1 0"}));
  // Action names are matched exactly, so Play is refused although play is accepted.
  for (const char* action : {"Play", "stop", ""})
    EXPECT_EQ(control_media_session(media_, action, std::nullopt).error(), "Unsupported music control action.");
}

TEST_F(MprisSessionOnBus, AnswersFalseWhereThePlayerSaysItCannot) {
  fake::FakeMprisPlayer player(bus_.address(), "fakeplayer");
  player.change([](fake::MprisPlayerState& state) {
    state.can_pause = false;
    state.can_seek = false;
  });
  // A capability the player denies answers false without calling the player; the recorded calls
  // below show only Play.
  EXPECT_EQ(control_media_session(media_, "pause", std::nullopt), false);
  EXPECT_EQ(control_media_session(media_, "seek", 10), false);
  EXPECT_EQ(control_media_session(media_, "play", std::nullopt), true);

  player.change([](fake::MprisPlayerState& state) {
    state.can_seek = true;
    // With the NoTrack id there is no track to seek in, so seek stays false although can_seek is
    // true.
    state.track_id = "/org/mpris/MediaPlayer2/TrackList/NoTrack";
  });
  EXPECT_EQ(control_media_session(media_, "seek", 10), false);

  // A player that cannot be controlled at all offers nothing, whatever else it claims.
  player.change([](fake::MprisPlayerState& state) { state.can_control = false; });
  // can_control false outweighs every other capability, both in control and in the snapshot.
  EXPECT_EQ(control_media_session(media_, "play", std::nullopt), false);
  const auto capabilities = snapshot().session->capabilities;
  EXPECT_FALSE(capabilities.play || capabilities.pause || capabilities.next || capabilities.previous ||
               capabilities.seek);
  EXPECT_EQ(player.calls(), std::vector<std::string>{"Play"});
}

TEST_F(MprisSessionOnBus, PassesThePlayersErrorByNameAndMessage) {
  fake::FakeMprisPlayer player(bus_.address(), "fakeplayer");
  player.change([](fake::MprisPlayerState& state) {
    // The trailing spaces of the message are dropped before the error's name is added in brackets.
    state.failure = {{"org.quenlark.Tests.Error.Busy", "The player is busy.  "}};
  });
  EXPECT_EQ(control_media_session(media_, "next", std::nullopt).error(),
            "The player is busy. (org.quenlark.Tests.Error.Busy)");
}

// Stopped, it is the one player there is: the command waits for its answer until the command's
// limit, and then fails with its silence.
TEST_F(MprisSessionOnBus, AHungPlayerAloneEndsTheCommandAtItsLimit) {
  fake::MprisPlayerProcess hung(bus_.address(), "fakeplayer", "Playing", "Night Drive");
  ASSERT_TRUE(hung.ready());
  hung.suspend();
  const MprisLimits limits{.command_limit = 900ms};
  MprisMediaSession impatient(limits, bus_.address());
  const struct {
    const char* command;
    std::function<std::string()> run;
  } commands[] = {
      {"snapshot", [&] { return read_media_snapshot(impatient, false).error(); }},
      {"control", [&] { return control_media_session(impatient, "pause", std::nullopt).error(); }},
  };
  for (const auto& command : commands) {
    const auto started = std::chrono::steady_clock::now();
    const std::string error = command.run();
    const auto took = std::chrono::steady_clock::now() - started;
    // At least the limit less 50 ms, so the command waited out the silence rather than giving up
    // early. The upper bound leaves room for a loaded machine.
    EXPECT_GE(took, limits.command_limit - 50ms) << command.command;
    EXPECT_LT(took, limits.command_limit + 10s) << command.command;
    // The failure carries D-Bus's Timeout error name.
    EXPECT_NE(error.find("(org.freedesktop.DBus.Error.Timeout)"), std::string::npos) << command.command << ": " << error;
  }
}

// Limits under which a player answering in `slow` answers well after a fast one and within the
// command's limit, but could not answer two questions in a row within it.
constexpr auto slow = 1'100ms;
// Each answer takes 1100 ms, under the 2000 ms limit, while two answers in a row would take 2200
// ms, over it.
constexpr MprisLimits patient_limits{.command_limit = 2'000ms};

fake::MprisPlayerState answering_in(std::chrono::milliseconds delay, std::string title = "Night Drive",
                                    std::string status = "Playing") {
  fake::MprisPlayerState state;
  state.answer_delay = delay;
  state.title = std::move(title);
  state.playback_status = std::move(status);
  return state;
}

// Its desktop entry is not the rest of its bus name, so a reading that missed the entry shows.
TEST_F(MprisSessionOnBus, ALoneSlowPlayerIsReadAndDrivenLikeAFastOne) {
  fake::MprisPlayerState state;
  state.desktop_entry = "fake-slow";
  fake::FakeMprisPlayer player(bus_.address(), "slow", state);
  MprisMediaSession patient(patient_limits, bus_.address());
  // A reading at full speed serves as the reference. fake-slow differs from the bus name's suffix,
  // slow.
  const auto fast = to_compact_json(to_json(snapshot()));
  ASSERT_NE(fast.find(R"("source_app_id":"fake-slow")"), std::string::npos) << fast;
  player.change([](fake::MprisPlayerState& state) { state.answer_delay = slow; });

  const auto started = std::chrono::steady_clock::now();
  const auto read = read_media_snapshot(patient, false);
  // The whole slow reading fits in one limit, so its questions cannot have been asked one after
  // another.
  EXPECT_LT(std::chrono::steady_clock::now() - started, patient_limits.command_limit);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(to_compact_json(to_json(*read)), fast);

  // A request follows the answer that chose the player, and is given the limit again.
  for (const char* action : {"next", "previous", "pause"}) {
    const auto sent_at = std::chrono::steady_clock::now();
    const auto sent = control_media_session(patient, action, std::nullopt);
    // Choosing the player and sending the request may each take up to the limit, hence twice the
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - sent_at, 2 * patient_limits.command_limit) << action;
    ASSERT_TRUE(sent) << action << ": " << sent.error();
    EXPECT_TRUE(*sent) << action;
  }
  EXPECT_EQ(control_media_session(patient, "seek", 1500), true);
  EXPECT_EQ(player.calls(), (std::vector<std::string>{"Next", "Previous", "Pause",
                                                      "SetPosition /org/quenlark/tests/track/1 1500000"}));
}

// The player answers all but the question for its desktop entry at once: its app cannot be read,
// which is not the same as having no desktop entry, so it is not named by its bus name.
TEST_F(MprisSessionOnBus, ADesktopEntryUnansweredInTimeLeavesTheAppUnknown) {
  fake::MprisPlayerState state;
  state.desktop_entry = "fake-spotify";
  // Only DesktopEntry is delayed: 3 s against a 600 ms limit.
  state.answer_delay_of = {{"DesktopEntry", 3s}};
  fake::FakeMprisPlayer player(bus_.address(), "Spotify.slow", state);
  const MprisLimits limits{.command_limit = 600ms};
  MprisMediaSession impatient(limits, bus_.address());
  const auto started = std::chrono::steady_clock::now();
  const auto read = read_media_snapshot(impatient, false);
  // The reading does not wait the 3 s for the missing answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, limits.command_limit + 500ms);
  ASSERT_TRUE(read && read->session) << (read ? "no session" : read.error());
  // An empty id rather than Spotify.slow, and provider system rather than spotify, unlike the
  // player that has no entry at all.
  EXPECT_EQ(read->session->source_app_id, "");
  EXPECT_EQ(read->session->provider, "system");
  EXPECT_EQ(read->session->title, "Night Drive");
  EXPECT_EQ(read->session->playback_status, "playing");
}

// How soon a player answers never ranks it: the slow one plays, so it is current beside the
// stopped one that answers at once, for a reading and for a request alike.
TEST_F(MprisSessionOnBus, ASlowPlayingPlayerRanksAboveAStoppedOneThatAnswersAtOnce) {
  // a_stopped sorts first and answers at once. b_slow takes 1100 ms to answer but plays.
  fake::FakeMprisPlayer stopped(bus_.address(), "a_stopped", answering_in(0ms, "Stopped Song", "Stopped"));
  fake::FakeMprisPlayer slow_player(bus_.address(), "b_slow", answering_in(slow, "Slow Song"));
  MprisMediaSession patient(patient_limits, bus_.address());
  const auto read = read_media_snapshot(patient, false);
  ASSERT_TRUE(read && read->session) << (read ? "no session" : read.error());
  EXPECT_EQ(read->session->title, "Slow Song");
  EXPECT_EQ(control_media_session(patient, "next", std::nullopt), true);
  EXPECT_EQ(slow_player.calls(), std::vector<std::string>{"Next"});
  // The request goes only to the slow playing player.
  EXPECT_EQ(stopped.calls(), std::vector<std::string>{});
}

// The stopped player sorts first and never answers; the slow one answers well within the limit.
// The slow one is current; the reading waits out the stopped one until the command's limit, and
// the request ends within that limit again.
TEST_F(MprisSessionOnBus, AHungPlayerRanksBelowASlowOne) {
  fake::MprisPlayerProcess hung(bus_.address(), "a_hung", "Playing", "Hung Song");
  ASSERT_TRUE(hung.ready());
  hung.suspend();
  fake::FakeMprisPlayer slow_player(bus_.address(), "b_slow", answering_in(slow, "Slow Song", "Paused"));
  MprisMediaSession patient(patient_limits, bus_.address());

  auto started = std::chrono::steady_clock::now();
  const auto read = read_media_snapshot(patient, false);
  // The bound is one limit plus test::hang_limit, because the hung player is waited out once.
  EXPECT_LT(std::chrono::steady_clock::now() - started, patient_limits.command_limit + test::hang_limit);
  ASSERT_TRUE(read && read->session) << (read ? "no session" : read.error());
  EXPECT_EQ(read->session->title, "Slow Song");
  EXPECT_EQ(read->session->playback_status, "paused");

  started = std::chrono::steady_clock::now();
  EXPECT_EQ(control_media_session(patient, "play", std::nullopt), true);
  // Twice the limit: the choice waits out the hung player again, then the request follows.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2 * patient_limits.command_limit + test::hang_limit);
  EXPECT_EQ(slow_player.calls(), std::vector<std::string>{"Play"});
  EXPECT_EQ(hung.calls(), std::vector<std::string>{});
}

// Any program may take a player's name and send anything: what has the wrong type reads as
// missing, and GLib has nothing to complain of.
TEST_F(MprisSessionOnBus, ValuesOfTheWrongTypeReadAsMissing) {
  // Installed first, so any GLib warning or critical during the readings is captured.
  test::GLibComplaints complaints;
  fake::MprisPlayerState state;
  // Each property is sent with a type the reader does not expect: a string for Metadata, Position
  // and CanSeek, and an integer for DesktopEntry and PlaybackStatus.
  state.sent_as = {{"Metadata", "'not a dictionary'"}, {"DesktopEntry", "int32 5"}, {"PlaybackStatus", "int32 4"},
                   {"Position", "'1234567'"},          {"CanSeek", "'true'"}};
  fake::FakeMprisPlayer player(bus_.address(), "oddplayer", state);
  // The wrongly typed DesktopEntry reads as missing, so the app is named by its bus name, unlike
  // an entry that never arrives. Seek is false and the status is changing.
  EXPECT_EQ(to_compact_json(to_json(snapshot())),
            R"({"available":true,"session":{"source_app_id":"oddplayer","provider":"system","title":"",)"
            R"("artist":"","album":"","artwork_data_url":null,"playback_status":"changing",)"
            R"("position_ms":0,"duration_ms":0,"capabilities":{"play":true,"pause":true,"next":true,)"
            R"("previous":true,"seek":false}},"message":null})");
  EXPECT_EQ(control_media_session(media_, "seek", 10), false);
  EXPECT_EQ(control_media_session(media_, "next", std::nullopt), true);

  // The track id alone of the wrong type: the player cannot be told where to seek.
  player.change([](fake::MprisPlayerState& state) { state.sent_as = {{"mpris:trackid", "int32 1"}}; });
  // The rest of the metadata still reads, title included.
  EXPECT_EQ(snapshot().session->title, "Night Drive");
  EXPECT_EQ(control_media_session(media_, "seek", 10), false);
  EXPECT_EQ(player.calls(), std::vector<std::string>{"Next"});
  // None of the readings made GLib log a warning or critical.
  EXPECT_EQ(complaints.heard(), std::vector<std::string>{});
}

TEST(MprisSessionOnARefusingBus, WithoutTheListOfPlayersThereIsNoSession) {
  // A bus that refuses ListNames: the player owns its name but cannot be found.
  fake::PrivateSessionBus bus("ListNames");
  fake::FakeMprisPlayer player(bus.address(), "fakeplayer");
  ASSERT_TRUE(player.owned());
  MprisMediaSession media(MprisLimits{}, bus.address());
  const auto read = read_media_snapshot(media, false);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(to_compact_json(to_json(*read)), R"({"available":true,"session":null,"message":null})");
  EXPECT_EQ(control_media_session(media, "play", std::nullopt).error(), "No music session is active.");
  EXPECT_TRUE(player.calls().empty());
}

TEST(MprisSessionWithoutBus, AnUnreachableBusIsAnError) {
  // The bus cannot be reached, so the reading fails with a D-Bus error name rather than an empty
  // session.
  MprisMediaSession media({.command_limit = 500ms}, "unix:path=/nonexistent/quenlark-test-bus");
  const auto read = read_media_snapshot(media, false);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("(org.freedesktop.DBus.Error."), std::string::npos) << read.error();
}

class MprisArtwork : public MprisSessionOnBus {
 protected:
  // A fresh player is made for each URL and removed when the function returns.
  std::optional<std::string> artwork_for(const std::string& art_url) {
    fake::MprisPlayerState state;
    state.art_url = art_url;
    fake::FakeMprisPlayer player(bus_.address(), "fakeplayer", state);
    // true asks for artwork. value() throws if no session was read.
    return snapshot(true).session.value().artwork_data_url;
  }
  std::string file_url(const std::filesystem::path& path) { return "file://" + path.string(); }

  fake::TemporaryTree tree_;
};

TEST_F(MprisArtwork, SendsLocalImagesAsDataUrls) {
  const std::string png("\x89PNG\r\n\x1a\nrest", 12);
  const auto cover = tree_.file("cover art.png", png);
  // The space is written as %20, as a URL needs, and must be decoded to find cover art.png.
  const std::string url = file_url(tree_ / "cover%20art.png");
  EXPECT_EQ(artwork_for(url), "data:image/png;base64," + base64_encode(as_bytes(png)));

  fake::MprisPlayerState state;
  state.art_url = url;
  fake::FakeMprisPlayer player(bus_.address(), "fakeplayer", state);
  // The same image is left out when artwork is not asked for.
  EXPECT_EQ(snapshot(false).session->artwork_data_url, std::nullopt);
}

TEST_F(MprisArtwork, LoadsOnlyTheBeginningOfALargeImage) {
  // 6 MiB, beginning with the JPEG start bytes. Only the first artwork_load_limit bytes go into
  // the data URL.
  std::string large(6 * 1024 * 1024, 'x');
  large.replace(0, 3, "\xff\xd8\xff");
  const auto cover = tree_.file("large.jpg", large);
  const auto url = artwork_for(file_url(cover));
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "data:image/jpeg;base64," + base64_encode(as_bytes(std::string_view(large).substr(0, artwork_load_limit))));
}

TEST_F(MprisArtwork, OffersNothingButARegularLocalImage) {
  const auto image = tree_.file("real.png", std::string("\x89PNG\r\n\x1a\n", 8));
  const auto link = tree_ / "link.png";
  std::filesystem::create_symlink(image, link);
  const auto fifo = tree_ / "pipe.png";
  // A named pipe with an image's name; opening it for reading could block.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      {"remote", "https://example.com/cover.png"},
      {"text file", file_url(tree_.file("notes.png", "just text"))},
      {"empty file", file_url(tree_.file("empty.png", ""))},
      {"missing file", file_url(tree_ / "missing.png")},
      {"link", file_url(link)},
      {"named pipe", file_url(fifo)},
      {"directory", file_url(tree_.directory("folder.png"))},
      {"not a URL", "cover.png"},
  };
  // Every case gives no artwork, including a .png file that holds text and a link to a real image.
  for (const auto& entry : cases) EXPECT_EQ(artwork_for(entry.url), std::nullopt) << entry.name;
}

}  // namespace
}  // namespace quenlark::platform::dbus
