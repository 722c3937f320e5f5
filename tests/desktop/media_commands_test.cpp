// The media commands through the real bridge, reaching a fake player on a private session bus.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include "app/setup_hook.h"
#include "desktop_fixture.h"
#include "fake/fake_mpris_player.h"
#include "fake/mpris_player_process.h"
#include "platform/dbus/mpris_media_session.h"
#include "shared/window_labels.h"

namespace quenlark::test {
namespace {

using namespace std::chrono_literals;

// Runs every media command in turn and puts what each answered into the page's title.
constexpr const char* all_media_commands = R"JS(
  (async () => {
    const bridge = window.__QUENLARK_INTERNALS__;
    const call = async (name, args) => {
      try { return await bridge.invoke(name, args); } catch (error) { return 'refused:' + error; }
    };
    const identity = { clientId: 'launcher-1', runId: 'run-1' };
    const snapshot = await call('music_snapshot', { includeArtwork: false });
    const paused = await call('music_control', { action: 'pause' });
    const seeked = await call('music_control', { action: 'seek', positionMs: 1500 });
    const claim = await call('music_claim_lease', { ...identity, threadId: 'thread-1' });
    const held = { ...identity, leaseId: claim.lease_id, epoch: claim.epoch };
    const commit = await call('music_commit_lease', { ...held, playbackFingerprint: 'system|fakeplayer|night drive|the testers|42' });
    const heartbeat = await call('music_heartbeat_lease', held);
    const release = await call('music_release_lease', held);
    const override = await call('music_user_override_lease', {});
    document.title = 'media:' + JSON.stringify({
      title: snapshot.session && snapshot.session.title, status: snapshot.session && snapshot.session.playback_status,
      paused, seeked, claim: claim.role, commit: commit.state, heartbeat: heartbeat.role, release, override });
  })();
)JS";

// The launcher's page, with the lease folder in place and the test's media session.
class LauncherMediaPage : public DesktopFixture {
 protected:
  void SetUp() override {
    DesktopFixture::SetUp();
    std::filesystem::create_directories(folders_.user_runtime);
    ::chmod(folders_.user_runtime.c_str(), 0700);
  }
  void TearDown() override {
    app_.reset();
    DesktopFixture::TearDown();
  }

  // Opens the launcher on `media` and waits until its page has loaded.
  void open_launcher(platform::MediaSession& media) {
    media_session_ = &media;
    App& app = make_app();
    ASSERT_TRUE(run_setup_hook(app));
    auto launcher = system_->gtk_window(agent_control_label);
    ASSERT_TRUE(launcher);
    ASSERT_TRUE(wait_until_launcher_settled());
  }
  std::string title(std::string_view label) const {
    auto window = system_->gtk_window(label);
    const char* text = window ? webkit_web_view_get_title(window->web_view()) : nullptr;
    return text ? text : "";
  }
  void run_in_page(std::string_view label, const std::string& script) const {
    webkit_web_view_evaluate_javascript(system_->gtk_window(label)->web_view(), script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  // Runs `script` in the launcher and gives the page's title once it begins with `tag`.
  std::string run_until_titled(const std::string& script, const std::string& tag) {
    run_in_page(agent_control_label, script);
    // Generous: a script may wait on several answers of a slow player in a row.
    EXPECT_TRUE(spin_until([&] { return title(agent_control_label).rfind(tag, 0) == 0; }))
        << title(agent_control_label);
    return title(agent_control_label);
  }
};

class MediaCommands : public LauncherMediaPage {
 protected:
  fake::PrivateSessionBus bus_;
  fake::FakeMprisPlayer player_{bus_.address(), "fakeplayer"};
  platform::dbus::MprisMediaSession media_{platform::dbus::MprisLimits{}, bus_.address()};
};

TEST_F(MediaCommands, TheLauncherReadsAndDrivesThePlayerAndHoldsTheLease) {
  ASSERT_TRUE(player_.owned());
  open_launcher(media_);
  if (HasFatalFailure()) return;
  EXPECT_EQ(run_until_titled(all_media_commands, "media:"),
            R"(media:{"title":"Night Drive","status":"playing","paused":true,"seeked":true,"claim":"owner",)"
            R"("commit":"playing","heartbeat":"owner","release":true,"override":false})");
  EXPECT_EQ(player_.calls(),
            (std::vector<std::string>{"Pause", "SetPosition /org/quenlark/tests/track/1 1500000"}));
}

// Reads the player, claims the lease, commits the track that plays and skips to the next track
// and back; puts what each answered into the page's title.
constexpr const char* commit_what_plays = R"JS(
  (async () => {
    const bridge = window.__QUENLARK_INTERNALS__;
    const call = async (name, args) => {
      try { return await bridge.invoke(name, args); } catch (error) { return { refused: String(error) }; }
    };
    const identity = { clientId: 'launcher-1', runId: 'run-1' };
    const snapshot = await call('music_snapshot', { includeArtwork: false });
    const claim = await call('music_claim_lease', { ...identity, threadId: 'thread-1' });
    const commit = await call('music_commit_lease', { ...identity, leaseId: claim.lease_id, epoch: claim.epoch,
                                                      playbackFingerprint: 'system|fake-slow|night drive|the testers|42' });
    const next = await call('music_control', { action: 'next' });
    const previous = await call('music_control', { action: 'previous' });
    document.title = 'committed:' + JSON.stringify({ snapshot, claim: claim.role || claim.refused,
                                                     commit: commit.state || commit.refused, next, previous });
  })();
)JS";

// Another run's claim; puts its answer into the page's title.
constexpr const char* claim_as_another_run = R"JS(
  (async () => {
    const bridge = window.__QUENLARK_INTERNALS__;
    let answer;
    try {
      const claim = await bridge.invoke('music_claim_lease', { clientId: 'launcher-2', threadId: 'thread-2', runId: 'run-2' });
      answer = { role: claim.role, owner: claim.owner_client_id };
    } catch (error) {
      answer = { refused: String(error) };
    }
    document.title = 'claimed:' + JSON.stringify(answer);
  })();
)JS";

// A player answering every question after the given time, on the production limits: a slow
// player that is alone on the bus is read, driven and followed as a fast one is. Its desktop entry is not the rest of its bus name, so a reading that missed it shows.
class MediaOfAPlayerAnsweringIn : public LauncherMediaPage,
                                  public ::testing::WithParamInterface<std::chrono::milliseconds> {
 protected:
  static fake::MprisPlayerState answering_in(std::chrono::milliseconds delay) {
    fake::MprisPlayerState state;
    state.desktop_entry = "fake-slow";
    state.answer_delay = delay;
    return state;
  }

  fake::PrivateSessionBus bus_;
  fake::FakeMprisPlayer player_{bus_.address(), "slow", answering_in(GetParam())};
  platform::dbus::MprisMediaSession media_{platform::dbus::MprisLimits{}, bus_.address()};
};

TEST_P(MediaOfAPlayerAnsweringIn, TheSnapshotShowsItItsTrackSkipsAndAClaimAfterTheLeaseLapsedFollowsIt) {
  ASSERT_TRUE(player_.owned());
  ASSERT_GT(platform::dbus::MprisLimits{}.command_limit, GetParam());
  open_launcher(media_);
  if (HasFatalFailure()) return;

  const auto committed = ordered_json::parse(run_until_titled(commit_what_plays, "committed:").substr(10));
  EXPECT_EQ(committed["snapshot"].dump(),
            R"({"available":true,"session":{"source_app_id":"fake-slow","provider":"system","title":"Night Drive",)"
            R"("artist":"The Testers","album":"Fixtures","artwork_data_url":null,"playback_status":"playing",)"
            R"("position_ms":1234,"duration_ms":208000,"capabilities":{"play":true,"pause":true,"next":true,)"
            R"("previous":true,"seek":true}},"message":null})");
  EXPECT_EQ(committed["claim"], "owner") << committed.dump();
  ASSERT_EQ(committed["commit"], "playing") << committed.dump();
  EXPECT_EQ(committed["next"], true) << committed.dump();
  EXPECT_EQ(committed["previous"], true) << committed.dump();
  EXPECT_EQ(player_.calls(), (std::vector<std::string>{"Next", "Previous"}));

  // Past the lease's life and its grace, with the committed track still playing. Only the wall
  // clock moves: the renderer watchdog would take a jump of the steady clock for a stalled page.
  clock_.set_wall(clock_.wall_now() + 25'500ms);
  EXPECT_EQ(run_until_titled(claim_as_another_run, "claimed:"), R"(claimed:{"role":"follower","owner":"launcher-1"})");
}

INSTANTIATE_TEST_SUITE_P(FastAndSlow, MediaOfAPlayerAnsweringIn, ::testing::Values(0ms, 2'200ms),
                         [](const ::testing::TestParamInfo<std::chrono::milliseconds>& info) {
                           return std::to_string(info.param.count()) + "ms";
                         });

// Asks for a snapshot and, without waiting for it, for a command that the window thread answers;
// puts when each answered, in milliseconds from the start, into the page's title.
constexpr const char* snapshot_beside_a_cheap_command = R"JS(
  (async () => {
    const bridge = window.__QUENLARK_INTERNALS__;
    const started = performance.now();
    const snapshot = bridge.invoke('music_snapshot', { includeArtwork: false }).then(
      (answer) => ({ title: answer.session && answer.session.title, ms: performance.now() - started }),
      (error) => ({ error: String(error), ms: performance.now() - started }));
    await bridge.invoke('plugin:window|is_maximized', {});
    const cheapMs = performance.now() - started;
    const done = await snapshot;
    document.title = 'timed:' + JSON.stringify({ cheapMs, snapshotMs: done.ms, title: done.title, error: done.error });
  })();
)JS";

// The player whose name sorts first is stopped; the other plays.
class MediaBesideAHungPlayer : public LauncherMediaPage {
 protected:
  fake::PrivateSessionBus bus_;
  fake::MprisPlayerProcess hung_{bus_.address(), "a_hung", "Playing", "Hung Song"};
  fake::MprisPlayerProcess playing_{bus_.address(), "b_playing", "Playing", "Answering Song"};
  // The stopped player sorts first and holds the snapshot for the command's whole limit: long
  // enough that only a window thread waiting on it answers after it.
  const platform::dbus::MprisLimits limits_{.command_limit = 4'000ms};
  platform::dbus::MprisMediaSession media_{limits_, bus_.address()};
};

TEST_F(MediaBesideAHungPlayer, TheWindowAnswersWhileASnapshotWaitsOnTheHungPlayer) {
  ASSERT_TRUE(hung_.ready());
  ASSERT_TRUE(playing_.ready());
  hung_.suspend();
  open_launcher(media_);
  if (HasFatalFailure()) return;

  const auto timed = json::parse(run_until_titled(snapshot_beside_a_cheap_command, "timed:").substr(6));
  EXPECT_EQ(timed.value("title", ""), "Answering Song") << timed.dump();
  // The snapshot gave the stopped player, which sorts first and could still answer that it plays,
  // the command's whole limit; the window answered meanwhile, before the snapshot did.
  const auto limit_ms = static_cast<double>(limits_.command_limit.count());
  EXPECT_GE(timed["snapshotMs"].get<double>(), limit_ms - 100) << timed.dump();
  EXPECT_LT(timed["cheapMs"].get<double>(), timed["snapshotMs"].get<double>()) << timed.dump();
}

// Reads the player and skips to the next track twice; puts what each answered into the title.
constexpr const char* read_and_skip_twice = R"JS(
  (async () => {
    const bridge = window.__QUENLARK_INTERNALS__;
    const call = async (name, args) => {
      try { return await bridge.invoke(name, args); } catch (error) { return 'refused:' + error; }
    };
    const snapshot = await call('music_snapshot', { includeArtwork: false });
    const first = await call('music_control', { action: 'next' });
    const second = await call('music_control', { action: 'next' });
    document.title = 'skipped:' + JSON.stringify({ title: snapshot.session && snapshot.session.title,
                                                   status: snapshot.session && snapshot.session.playback_status,
                                                   first, second });
  })();
)JS";

// Two players slower than a second on the production limits, the paused one a little quicker and
// first in name order.
class MediaOfTwoSlowPlayers : public LauncherMediaPage {
 protected:
  fake::PrivateSessionBus bus_;
  fake::MprisPlayerProcess paused_{bus_.address(), "a_paused", "Paused", "Paused Song", {.answer_delay = 2'000ms}};
  fake::MprisPlayerProcess playing_{bus_.address(), "b_playing", "Playing", "Playing Song", {.answer_delay = 2'200ms}};
  platform::dbus::MprisMediaSession media_{platform::dbus::MprisLimits{}, bus_.address()};
};

TEST_F(MediaOfTwoSlowPlayers, TheSnapshotNamesThePlayingOneAndEachNextReachesIt) {
  ASSERT_TRUE(paused_.ready());
  ASSERT_TRUE(playing_.ready());
  open_launcher(media_);
  if (HasFatalFailure()) return;
  EXPECT_EQ(run_until_titled(read_and_skip_twice, "skipped:"),
            R"(skipped:{"title":"Playing Song","status":"playing","first":true,"second":true})");
  EXPECT_EQ(playing_.calls(2), (std::vector<std::string>{"Next", "Next"}));
  EXPECT_EQ(paused_.calls(1, 300ms), std::vector<std::string>{});
}

}  // namespace
}  // namespace quenlark::test
