/*
 * Drives the renderer_heartbeat command through the fake host's command handler and the app's
 * dispatcher. It checks which windows may call the command and how its arguments are checked
 * before the body runs. Each test opens windows on a fake host and registers them for recovery on
 * the main thread. It then sends a heartbeat carrying a snapshot and compares the answer as dumped
 * JSON or as an error string.
 */
#include <gtest/gtest.h>

#include "app/command_dispatcher.h"
#include "fake/fake_host.h"
#include "shared/command_authorization.h"
#include "windows/renderer_recovery.h"

namespace quenlark {
namespace {

// A well-formed snapshot with the three fields the command accepts; tests copy and alter it to
// provoke argument errors.
const json snapshot = json::parse(
    R"({"contract":"quenlark.renderer-recovery.v1","path":"/","session":[{"key":"quenlark.settings.section","value":"general"}]})");

class RendererHeartbeatCommand : public ::testing::Test {
 protected:
  RendererHeartbeatCommand() {
    // Routes every command the fake windows send into the real dispatcher, so authorization and
    // argument checks run as they do in the app.
    host.windows.set_command_handler([this](platform::CommandCall call, platform::CommandReply reply) {
      dispatch_command(host.app, std::move(call), reply);
    });
  }

  void register_window(const std::string& label, const std::string& url) {
    auto window = host.open_window(label, url);
    // Registration runs on the main thread; the ASSERT inside the lambda returns only from the
    // lambda, not from the test.
    host.windows.run_on_main([&] { ASSERT_TRUE(register_renderer_recovery(host.app, *window)); });
  }

  Result<ordered_json> heartbeat(const std::string& label, json arguments = {{"snapshot", snapshot}}) {
    return host.windows.call_command(
        {.command = "renderer_heartbeat", .arguments = std::move(arguments), .window_label = label, .webview_label = label});
  }

  fake::FakeHost host;
};

TEST_F(RendererHeartbeatCommand, AnswersTheLauncherAndTheTrustedWorkspace) {
  register_window("agent-control", "quenlark-app://localhost/index.html?desktop=starting");
  auto answer = heartbeat("agent-control");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"restore":null})");

  register_window("runtime-workspace", "http://127.0.0.1:4000/");
  // The workspace's caller check answers as it does for every command; no origin is stored yet.
  const auto refusal = authorize_command(host.app, *host.windows.find_window("runtime-workspace"));
  ASSERT_FALSE(refusal);
  // Until an origin is stored, the heartbeat fails with exactly the refusal authorize_command
  // gives, so the command adds no message of its own.
  EXPECT_EQ(heartbeat("runtime-workspace").error(), refusal.error());
  *lock_trusted_origin_state(host.app.desktop()) = "http://127.0.0.1:4000/";
  // The stored origin now matches the workspace URL, and the snapshot may also arrive as an array
  // of its three fields in order.
  answer = heartbeat("runtime-workspace", {{"snapshot", json::array({"quenlark.renderer-recovery.v1", "/", json::array()})}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"restore":null})");
}

TEST_F(RendererHeartbeatCommand, RefusesOtherCallersAndForeignContent) {
  register_window("confirmation", "quenlark-app://localhost/index.html");
  EXPECT_EQ(heartbeat("confirmation").error(), "This command is unavailable from this security principal.");
  register_window("agent-control", "https://example.com/");
  EXPECT_EQ(heartbeat("agent-control").error(), "This command requires bundled trusted content.");
}

TEST_F(RendererHeartbeatCommand, AnExtraKeyFailsInTheArgumentsBeforeTheBodyRuns) {
  // Even an unregistered window learns only of its arguments.
  host.open_window("agent-control", "quenlark-app://localhost/index.html");
  json extra = snapshot;
  extra["scroll"] = 0;
  EXPECT_EQ(heartbeat("agent-control", {{"snapshot", extra}}).error(),
            "invalid args `snapshot` for command `renderer_heartbeat`: unknown field `scroll`, expected one of "
            "`contract`, `path`, `session`");
  EXPECT_EQ(heartbeat("agent-control", json::object()).error(),
            "invalid args `snapshot` for command `renderer_heartbeat`: command renderer_heartbeat missing required "
            "key snapshot");
  // With valid arguments the body runs and reports that this window, opened but never registered,
  // is unknown to recovery.
  EXPECT_EQ(heartbeat("agent-control").error(), "The renderer is not registered for recovery.");
}

}  // namespace
}  // namespace quenlark
