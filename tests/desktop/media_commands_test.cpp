// The media commands through the real bridge, reaching a fake player on a private session bus.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include "app/setup_hook.h"
#include "desktop_fixture.h"
#include "fake/fake_mpris_player.h"
#include "host/window_labels.h"
#include "platform/dbus/mpris_media_session.h"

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

class MediaCommands : public DesktopFixture {
 protected:
  void SetUp() override {
    DesktopFixture::SetUp();
    std::filesystem::create_directories(folders_.user_runtime);
    ::chmod(folders_.user_runtime.c_str(), 0700);
    media_session_ = &media_;
  }
  void TearDown() override {
    app_.reset();
    DesktopFixture::TearDown();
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

  fake::PrivateSessionBus bus_;
  fake::FakeMprisPlayer player_{bus_.address(), "fakeplayer"};
  platform::dbus::MprisMediaSession media_{2'000ms, bus_.address()};
};

TEST_F(MediaCommands, TheLauncherReadsAndDrivesThePlayerAndHoldsTheLease) {
  App& app = make_app();
  ASSERT_TRUE(run_setup_hook(app));
  auto launcher = system_->gtk_window(agent_control_label);
  ASSERT_TRUE(launcher);
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(launcher->web_view()); }));
  ASSERT_TRUE(player_.owned());

  run_in_page(agent_control_label, all_media_commands);
  ASSERT_TRUE(spin_until([&] { return title(agent_control_label).rfind("media:", 0) == 0; }))
      << title(agent_control_label);
  EXPECT_EQ(title(agent_control_label),
            R"(media:{"title":"Night Drive","status":"playing","paused":true,"seeked":true,"claim":"owner",)"
            R"("commit":"playing","heartbeat":"owner","release":true,"override":false})");
  EXPECT_EQ(player_.calls(),
            (std::vector<std::string>{"Pause", "SetPosition /org/quenlark/tests/track/1 1500000"}));
}

}  // namespace
}  // namespace quenlark::test
