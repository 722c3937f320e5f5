// Two players in processes of their own on a private bus, and the one whose name sorts first
// stopped, as a suspended terminal player or a frozen browser tab stops: the other, playing,
// is the current player for every media command and for the lease, whether it answers at once
// or slower than its own time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fake/fake_mpris_player.h"
#include "fake/manual_clock.h"
#include "fake/mpris_player_process.h"
#include "fake/temporary_tree.h"
#include "media/lease_operations.h"
#include "media/music_control.h"
#include "media/music_snapshot.h"
#include "media/playback_fingerprint.h"
#include "platform/dbus/mpris_media_session.h"

namespace quenlark::platform::dbus {
namespace {

using namespace std::chrono_literals;

const MprisLimits limits{.player_answer = 500ms, .command_limit = 1'500ms};

struct PlayingManner {
  const char* name;
  fake::PlayerProcessManner manner;
  const char* app_id;
  // A request follows the answer that chose the player; a slow player's request is given the
  // command's limit again.
  std::chrono::milliseconds request_within;
};

void PrintTo(const PlayingManner& manner, std::ostream* out) { *out << manner.name; }

class AHungPlayerBesideAPlayingOne : public ::testing::TestWithParam<PlayingManner> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hung_.ready());
    ASSERT_TRUE(playing_.ready());
    hung_.suspend();
  }

  fake::PrivateSessionBus bus_;
  fake::MprisPlayerProcess hung_{bus_.address(), "a_hung", "Playing", "Hung Song"};
  fake::MprisPlayerProcess playing_{bus_.address(), "b_playing", "Playing", "Answering Song", GetParam().manner};
  const MprisLimits limits_ = limits;
  MprisMediaSession media_{limits_, bus_.address()};
};

INSTANTIATE_TEST_SUITE_P(
    AtOnceAndSlowly, AHungPlayerBesideAPlayingOne,
    ::testing::Values(PlayingManner{"AtOnce", {}, "b_playing", limits.command_limit},
                      // Slower than its own time, and more than half the command's limit: its
                      // desktop entry comes only when asked beside its state.
                      PlayingManner{"Slowly", {.desktop_entry = "fake-playing", .answer_delay = 900ms}, "fake-playing",
                                    2 * limits.command_limit}),
    [](const ::testing::TestParamInfo<PlayingManner>& info) { return info.param.name; });

TEST_P(AHungPlayerBesideAPlayingOne, TheSnapshotReportsThePlayingOneWithinTheCommandLimit) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto started = std::chrono::steady_clock::now();
    const auto read = read_media_snapshot(media_, false);
    EXPECT_LT(std::chrono::steady_clock::now() - started, limits_.command_limit);
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(read->session);
    EXPECT_EQ(read->session->source_app_id, GetParam().app_id);
    EXPECT_EQ(read->session->title, "Answering Song");
    EXPECT_EQ(read->session->playback_status, "playing");
  }
}

TEST_P(AHungPlayerBesideAPlayingOne, ControlReachesThePlayingOneOnce) {
  const struct {
    const char* action;
    std::optional<std::uint64_t> position_ms;
    const char* call;
  } cases[] = {
      {"pause", std::nullopt, "Pause"},
      {"next", std::nullopt, "Next"},
      {"previous", std::nullopt, "Previous"},
      {"seek", 1500, "SetPosition /org/quenlark/tests/track/1 1500000"},
  };
  std::vector<std::string> expected;
  for (const auto& entry : cases) {
    const auto started = std::chrono::steady_clock::now();
    const auto sent = control_media_session(media_, entry.action, entry.position_ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, GetParam().request_within) << entry.action;
    ASSERT_TRUE(sent) << entry.action << ": " << sent.error();
    EXPECT_TRUE(*sent) << entry.action;
    expected.emplace_back(entry.call);
  }
  EXPECT_EQ(playing_.calls(expected.size()), expected);
  EXPECT_EQ(playing_.calls(expected.size() + 1, 300ms), expected);
}

// Two host processes of one user share the lease folder, each with its own lease lock and id.
// The first commits the track that the answering player plays; a claim by the second once the
// lease has lapsed and its grace has passed finds that track still playing and follows.
TEST_P(AHungPlayerBesideAPlayingOne, AClaimWhileTheCommittedTrackPlaysThereFollows) {
  fake::TemporaryTree tree;
  const auto directory = tree.directory("lease");
  ::chmod(directory.c_str(), 0700);
  fake::ManualClock clock;
  MusicRuntime first_process;
  MusicRuntime second_process;
  const auto context = [&](MusicRuntime& runtime, std::uint32_t process_id) {
    return LeaseContext{.runtime = runtime,
                        .store = {.directory = directory, .process_id = process_id},
                        .clock = clock,
                        .still_playing = [this](const StoredLease& lease) {
                          return session_matches_lease_fingerprint(media_, lease);
                        }};
  };

  // What the first process's page commits: the fingerprint of the track the player plays, as
  // its page read it.
  const auto fingerprint = playback_fingerprint_text(MusicSession{.source_app_id = GetParam().app_id,
                                                                  .provider = "system",
                                                                  .title = "Answering Song",
                                                                  .artist = "The Testers",
                                                                  .duration_ms = 208'000});
  ASSERT_TRUE(fingerprint);
  const auto owned = claim_lease(context(first_process, 1001), "launcher-1", "thread-1", "run-1");
  ASSERT_TRUE(owned) << owned.error();
  const auto committed = commit_lease(context(first_process, 1001), "launcher-1", "run-1", owned->lease.lease_id,
                                      owned->lease.epoch, *fingerprint);
  ASSERT_TRUE(committed) << committed.error();
  ASSERT_EQ(committed->lease.state, "playing");

  clock.advance(25s);
  const auto started = std::chrono::steady_clock::now();
  const auto claimed = claim_lease(context(second_process, 2002), "launcher-2", "thread-2", "run-2");
  EXPECT_LT(std::chrono::steady_clock::now() - started, limits_.command_limit);
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_EQ(claimed->role, LeaseRole::follower);
  EXPECT_EQ(claimed->lease.owner_client_id, "launcher-1");
  EXPECT_EQ(claimed->lease.epoch, owned->lease.epoch);
}

}  // namespace
}  // namespace quenlark::platform::dbus
