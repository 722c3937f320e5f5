// Two players in processes of their own on a private bus, and the one whose name sorts first
// stopped, as a suspended terminal player or a frozen browser tab stops: the other, playing,
// is the current player for every media command and for the lease, whether it answers at once
// or slowly. The stopped one could still answer that it plays, and it sorts first, so a command
// gives it the whole of its limit, and no more.
#include <gtest/gtest.h>

#include "fake/fake_mpris_player.h"
#include "fake/mpris_player_process.h"
#include "lapsed_lease_claim.h"
#include "media/music_control.h"
#include "media/music_snapshot.h"
#include "platform/dbus/mpris_media_session.h"

namespace quenlark::platform::dbus {
namespace {

using namespace std::chrono_literals;

const MprisLimits limits{.command_limit = 1'500ms};
// What a loaded machine may add to a command that waits out its limit.
constexpr auto slack = 1s;

struct PlayingManner {
  const char* name;
  fake::PlayerProcessManner manner;
  const char* app_id;
  // A request follows the choice, which waits out the stopped player; a slow player's request
  // is given the command's limit again.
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
    ::testing::Values(PlayingManner{"AtOnce", {}, "b_playing", limits.command_limit + slack},
                      // More than half the command's limit: its desktop entry comes only when
                      // asked beside its state.
                      PlayingManner{"Slowly", {.desktop_entry = "fake-playing", .answer_delay = 900ms}, "fake-playing",
                                    2 * limits.command_limit + slack}),
    [](const ::testing::TestParamInfo<PlayingManner>& info) { return info.param.name; });

TEST_P(AHungPlayerBesideAPlayingOne, TheSnapshotReportsThePlayingOneWithinTheCommandLimit) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto started = std::chrono::steady_clock::now();
    const auto read = read_media_snapshot(media_, false);
    EXPECT_LT(std::chrono::steady_clock::now() - started, limits_.command_limit + slack);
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

// The first process commits the track that the answering player plays; the second's claim
// once the lease has lapsed finds that track still playing and follows.
TEST_P(AHungPlayerBesideAPlayingOne, AClaimWhileTheCommittedTrackPlaysThereFollows) {
  test::expect_a_lapsed_claim_follows(media_, GetParam().app_id, "Answering Song", limits_.command_limit + slack);
}

}  // namespace
}  // namespace quenlark::platform::dbus
