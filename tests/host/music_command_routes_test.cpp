/*
 * Drives the music commands through the same command handler a real window uses, against a fake
 * host whose runtime folder is a fresh temporary directory. Each test opens an agent-control
 * window and a confirmation window and calls commands as one or the other by label. It then checks
 * the reply text and whether the lease file appeared in the runtime folder. Together the tests pin
 * down the order of checks: the calling window is judged first, the arguments are decoded next,
 * and only then does a command touch the lease store.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/command_dispatcher.h"
#include "fake/fake_host.h"
#include "fake/temporary_tree.h"
#include "media/lease_store.h"

namespace quenlark {
namespace {

class MusicCommandRoutes : public ::testing::Test {
 protected:
  // tree is declared before host, so it is built first and can supply the runtime folder;
  // reordering the members would use tree before it exists. Mode 0700 keeps that folder closed to
  // others, which the lease store insists on, as AFolderOthersCanEnterIsRefused shows.
  MusicCommandRoutes() : host({}, platform::Folders{.user_runtime = tree.directory("runtime")}) {
    ::chmod(host.app.folders().user_runtime.c_str(), 0700);
    // Every window call goes through dispatch_command, so the tests exercise the whole path from
    // window label to command body.
    host.windows.set_command_handler([this](platform::CommandCall call, platform::CommandReply reply) {
      dispatch_command(host.app, std::move(call), reply);
    });
    // Both windows load the same page, and only the confirmation query tells the pages apart; the
    // label is what call() reports as the caller.
    host.open_window("agent-control", "quenlark-app://localhost/index.html");
    host.open_window("confirmation", "quenlark-app://localhost/index.html?confirmation=1");
  }

  // Calls as the window and webview with the given label; the default label is the launcher, which
  // the music commands accept.
  Result<ordered_json> call(std::string command, json arguments, std::string label = "agent-control") {
    return host.windows.call_command({.command = std::move(command),
                                      .arguments = std::move(arguments),
                                      .window_label = label,
                                      .webview_label = label});
  }
  bool lease_exists() const { return std::filesystem::exists(tree / "runtime" / music_lease_file_name); }

  fake::TemporaryTree tree;
  fake::FakeHost host;
};

TEST_F(MusicCommandRoutes, AnotherWindowIsRefusedBeforeAnythingIsTouched) {
  // The lease fields here are well formed, so a refusal below comes from the caller check and not
  // from argument decoding.
  const json held = {{"clientId", "c"}, {"runId", "r"}, {"leaseId", "l"}, {"epoch", 1u}};
  const std::pair<const char*, json> commands[] = {
      {"music_snapshot", json::object()},
      {"music_control", {{"action", "play"}}},
      {"music_claim_lease", {{"clientId", "c"}, {"threadId", "t"}, {"runId", "r"}}},
      {"music_commit_lease", {{"clientId", "c"}, {"runId", "r"}, {"leaseId", "l"}, {"epoch", 1u}, {"playbackFingerprint", "f"}}},
      {"music_heartbeat_lease", held},
      {"music_release_lease", held},
      {"music_user_override_lease", json::object()},
  };
  // Every music command gives the same principal error to the confirmation window, including the
  // ones that would write.
  for (const auto& [name, arguments] : commands)
    EXPECT_EQ(call(name, arguments, "confirmation").error(), "This command is unavailable from this security principal.")
        << name;
  // No lease file afterwards shows the refusals came before the claim and commit reached the
  // store.
  EXPECT_FALSE(lease_exists());
}

// A missing key is reported with both the argument and the command named. A negative epoch, a
// fractional position and a string where a boolean belongs are each reported against their own
// argument.
TEST_F(MusicCommandRoutes, DecodesEveryArgumentBeforeTheBody) {
  EXPECT_EQ(call("music_claim_lease", {{"clientId", "c"}, {"runId", "r"}}).error(),
            "invalid args `threadId` for command `music_claim_lease`: command music_claim_lease missing required key threadId");
  EXPECT_EQ(call("music_commit_lease", {{"clientId", "c"}, {"runId", "r"}, {"leaseId", "l"}, {"epoch", 1u}}).error(),
            "invalid args `playbackFingerprint` for command `music_commit_lease`: command music_commit_lease missing "
            "required key playbackFingerprint");
  EXPECT_NE(call("music_release_lease", {{"clientId", "c"}, {"runId", "r"}, {"leaseId", "l"}, {"epoch", -1}})
                .error()
                .find("invalid args `epoch`"),
            std::string::npos);
  EXPECT_NE(call("music_control", {{"action", "seek"}, {"positionMs", 1.5}}).error().find("invalid args `positionMs`"),
            std::string::npos);
  EXPECT_NE(call("music_snapshot", {{"includeArtwork", "yes"}}).error().find("invalid args `includeArtwork`"),
            std::string::npos);
  // None of these calls reached a command body, so no lease was claimed.
  EXPECT_FALSE(lease_exists());
}

TEST_F(MusicCommandRoutes, TheLauncherHoldsAndReleasesTheLease) {
  // The run id manual gives an idempotency key of manual:clientId rather than a soundtrack key.
  auto claimed = call("music_claim_lease", {{"clientId", "launcher"}, {"threadId", "t-1"}, {"runId", "manual"}});
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_EQ((*claimed)["role"], "owner");
  EXPECT_EQ((*claimed)["idempotency_key"], "manual:launcher");
  EXPECT_TRUE(lease_exists());
  // The release passes the lease id and epoch exactly as the claim returned them.
  auto released = call("music_release_lease", {{"clientId", "launcher"},
                                               {"runId", "manual"},
                                               {"leaseId", (*claimed)["lease_id"]},
                                               {"epoch", (*claimed)["epoch"]}});
  ASSERT_TRUE(released) << released.error();
  EXPECT_EQ(*released, true);
  // With the lease already released, the override finds no file and answers false.
  EXPECT_EQ(call("music_user_override_lease", json::object()), ordered_json(false));
  // A host without a media session says so instead of pretending there is no player.
  EXPECT_EQ(call("music_snapshot", json::object()).error(), "The system media session is unavailable.");
}

}  // namespace
}  // namespace quenlark
