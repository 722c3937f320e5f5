// Two players in processes of their own on a private bus, both much slower than a fast player
// yet within the command's limit, the paused one quicker and first in name order: the playing
// one is the current player for every reading, every request and the lease, however the two
// answers fall in time. Beside them, a stopped player that sorts first and could still answer
// that it plays holds no command past its limit.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "fake/fake_mpris_player.h"
#include "fake/hang_limit.h"
#include "fake/mpris_player_process.h"
#include "lapsed_lease_claim.h"
#include "media/music_control.h"
#include "media/music_snapshot.h"
#include "platform/dbus/mpris_media_session.h"

namespace quenlark::platform::dbus {
namespace {

using namespace std::chrono_literals;

const MprisLimits limits{.command_limit = 2'500ms};
// A reading waits for the slower answer, a request for the choice and then the player.
constexpr auto paused_answers_in = 500ms;
constexpr auto playing_answers_in = 800ms;

struct Company {
  const char* name;
  bool beside_a_hung_player;
};

void PrintTo(const Company& company, std::ostream* out) { *out << company.name; }

class TwoSlowPlayers : public ::testing::TestWithParam<Company> {
 protected:
  void SetUp() override {
    if (GetParam().beside_a_hung_player) {
      hung_.emplace(bus_.address(), "a_hung", "Playing", "Hung Song");
      ASSERT_TRUE(hung_->ready());
      hung_->suspend();
    }
    ASSERT_TRUE(paused_.ready());
    ASSERT_TRUE(playing_.ready());
  }

  // A stopped player that sorts first could still answer that it plays, so a command waits for
  // it until its limit; one that waited on it for ever would never end. How soon a command ends
  // beyond that is the bench's to weigh, since a busy machine stretches it.
  static std::chrono::milliseconds reading_within() { return limits.command_limit + test::hang_limit; }

  fake::PrivateSessionBus bus_;
  std::optional<fake::MprisPlayerProcess> hung_;
  fake::MprisPlayerProcess paused_{bus_.address(), "b_paused", "Paused", "Paused Song",
                                   {.answer_delay = paused_answers_in}};
  fake::MprisPlayerProcess playing_{bus_.address(), "c_playing", "Playing", "Playing Song",
                                    {.answer_delay = playing_answers_in}};
  MprisMediaSession media_{limits, bus_.address()};
};

INSTANTIATE_TEST_SUITE_P(AloneAndBesideAHungOne, TwoSlowPlayers,
                         ::testing::Values(Company{"Alone", false}, Company{"BesideAHungOne", true}),
                         [](const ::testing::TestParamInfo<Company>& info) { return info.param.name; });

TEST_P(TwoSlowPlayers, TheSnapshotNamesThePlayingOne) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto started = std::chrono::steady_clock::now();
    const auto read = read_media_snapshot(media_, false);
    EXPECT_LT(std::chrono::steady_clock::now() - started, reading_within());
    ASSERT_TRUE(read && read->session) << (read ? "no session" : read.error());
    EXPECT_EQ(read->session->source_app_id, "c_playing");
    EXPECT_EQ(read->session->title, "Playing Song");
    EXPECT_EQ(read->session->playback_status, "playing");
  }
}

TEST_P(TwoSlowPlayers, EveryRequestReachesThePlayingOne) {
  const struct {
    const char* action;
    std::optional<std::uint64_t> position_ms;
    const char* call;
  } cases[] = {
      {"next", std::nullopt, "Next"},
      {"next", std::nullopt, "Next"},
      {"previous", std::nullopt, "Previous"},
      {"seek", 1500, "SetPosition /org/quenlark/tests/track/1 1500000"},
      {"pause", std::nullopt, "Pause"},
  };
  std::vector<std::string> expected;
  for (const auto& entry : cases) {
    const auto started = std::chrono::steady_clock::now();
    const auto sent = control_media_session(media_, entry.action, entry.position_ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, reading_within() + limits.command_limit) << entry.action;
    ASSERT_TRUE(sent) << entry.action << ": " << sent.error();
    EXPECT_TRUE(*sent) << entry.action;
    expected.emplace_back(entry.call);
  }
  EXPECT_EQ(playing_.calls(expected.size()), expected);
  EXPECT_EQ(paused_.calls(1, 300ms), std::vector<std::string>{});
}

TEST_P(TwoSlowPlayers, AClaimWhileThePlayingOnesTrackPlaysFollows) {
  for (int attempt = 0; attempt < 2; ++attempt)
    test::expect_a_lapsed_claim_follows(media_, "c_playing", "Playing Song", reading_within());
}

}  // namespace
}  // namespace quenlark::platform::dbus
