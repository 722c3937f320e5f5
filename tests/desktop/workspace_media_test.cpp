// The program with the stand-in runtime: the workspace page asks for every media command and the
// command gate refuses each before a body runs, while a player waits on the program's bus.
#include <gtest/gtest.h>

#include "fake/fake_mpris_player.h"
#include "host_program.h"
#include "media/lease_store.h"

namespace quenlark::test {
namespace {

TEST(WorkspaceMedia, TheGateRefusesEveryMediaCommandFromTheWorkspacePage) {
  const json held = {{"clientId", "workspace"}, {"runId", "run-1"}, {"leaseId", "lease-1"}, {"epoch", 1u}};
  json commit = held;
  commit["playbackFingerprint"] = "system|fakeplayer|night drive|the testers|42";
  const std::vector<std::pair<std::string, json>> commands = {
      {"music_snapshot", {{"includeArtwork", true}}},
      {"music_control", {{"action", "pause"}}},
      {"music_claim_lease", {{"clientId", "workspace"}, {"threadId", "thread-1"}, {"runId", "run-1"}}},
      {"music_commit_lease", commit},
      {"music_heartbeat_lease", held},
      {"music_release_lease", held},
      {"music_user_override_lease", json::object()},
  };
  json page = json::array();
  for (const auto& [name, arguments] : commands) page.push_back({{"command", name}, {"arguments", arguments}});

  fake::PrivateSessionBus bus;
  fake::FakeMprisPlayer player(bus.address(), "fakeplayer");
  ASSERT_TRUE(player.owned());
  HostProgram host(json::array({json{{"page", page}}}));
  host.start({}, {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  for (const auto& [name, arguments] : commands) {
    const auto answer = host.wait_for_report("command", name);
    ASSERT_TRUE(answer) << name << "\n" << host.record_text();
    EXPECT_FALSE(answer->ok) << name;
    EXPECT_EQ(answer->error, "Command " + name + " not allowed by ACL");
  }
  EXPECT_TRUE(player.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(host.home() / "run" / music_lease_file_name));
}

}  // namespace
}  // namespace quenlark::test
