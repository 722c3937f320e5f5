#include <gtest/gtest.h>

#include "app/command_dispatcher.h"
#include "fake/fake_host.h"

namespace quenlark {
namespace {

class CommandDispatcherTest : public ::testing::Test {
 protected:
  CommandDispatcherTest() {
    host.windows.set_command_handler([this](platform::CommandCall call, platform::CommandReply reply) {
      dispatch_command(host.app, std::move(call), reply);
    });
    host.open_window("agent-control", "quenlark-app://localhost/index.html");
    host.open_window("confirmation", "quenlark-app://localhost/index.html?confirmation=1");
  }

  Result<ordered_json> call(std::string command, json arguments, std::string label = "agent-control") {
    return host.windows.call_command({.command = std::move(command),
                                      .arguments = std::move(arguments),
                                      .window_label = label,
                                      .webview_label = label});
  }

  fake::FakeHost host;
};

TEST_F(CommandDispatcherTest, UnknownNamesAreNotFoundAndRunNothing) {
  for (const char* name : {"Open_External_Url", "open_external_url ", "vigilo_browser_open", "plugin:event|unlisten", ""})
    EXPECT_EQ(call(name, {{"url", "https://example.com/"}}).error(), std::string("Command ") + name + " not found");
  EXPECT_TRUE(host.opener.opened().empty());
}

TEST_F(CommandDispatcherTest, AnUnknownCommandIsAnsweredOnce) {
  int answers = 0;
  std::string answer;
  const bool known = dispatch_command(host.app, {.command = "select_agen", .window_label = "agent-control"},
                                      [&](Result<ordered_json> result) {
                                        ++answers;
                                        answer = result.error();
                                      });
  EXPECT_FALSE(known);
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(answer, "Command select_agen not found");
}

TEST_F(CommandDispatcherTest, DecodesArgumentsBeforeTheBodyRuns) {
  EXPECT_EQ(call("open_external_url", json::object()).error(),
            "invalid args `url` for command `open_external_url`: command open_external_url missing required key url");
  EXPECT_TRUE(host.opener.opened().empty());
  auto opened = call("open_external_url", {{"url", "https://example.com"}, {"ignored", 1}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->is_null());
  EXPECT_EQ(host.opener.opened(), std::vector<std::string>{"https://example.com/"});
}

TEST_F(CommandDispatcherTest, RecordsAndErrorsReachThePage) {
  const std::string id = "pa-" + std::string(48, 'b');
  (*host.app.trusted_control().pending.lock())[id] =
      PendingConfirmation{"sha256:" + std::string(64, '1'), OpaqueAction{}, host.clock.wall_now()};
  auto view = call("get_pending_action", {{"pendingActionId", id}}, "confirmation");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->begin().key(), "pending_action_id");

  // Approval runs as a task and answers from there.
  auto approved = call("approve_pending_action", {{"pendingActionId", id}}, "confirmation");
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ((*approved)["decision"], "approved");
  EXPECT_EQ(call("get_pending_action", {{"pendingActionId", id}}, "agent-control").error(),
            "This command is unavailable from this security principal.");
}

TEST_F(CommandDispatcherTest, DiagnosticsExportChecksTheCallerFirst) {
  // No diagnostics folder is open in this host, so an admitted caller learns that diagnostics
  // are not ready; a refused one never gets that far.
  auto from_launcher = call("export_diagnostics_bundle", json::object());
  ASSERT_FALSE(from_launcher);
  EXPECT_NE(from_launcher.error(), "This command is unavailable from this security principal.");
  EXPECT_EQ(call("export_diagnostics_bundle", json::object(), "confirmation").error(),
            "This command is unavailable from this security principal.");
}

TEST_F(CommandDispatcherTest, SaveAnswersNeedAllThreeArguments) {
  EXPECT_EQ(call("complete_app_close", {{"requestId", std::string(32, 'a')}, {"flushSucceeded", true}}).error(),
            "invalid args `flushTimedOut` for command `complete_app_close`: command complete_app_close missing "
            "required key flushTimedOut");
  const json answer{{"requestId", std::string(32, 'a')}, {"flushSucceeded", true}, {"flushTimedOut", false}};
  EXPECT_EQ(call("complete_app_close", answer).error(), "Quenlark's close request expired.");
  EXPECT_EQ(call("complete_update_flush", answer).error(), "Quenlark's update save request expired.");
}

TEST_F(CommandDispatcherTest, FocusRunsAsATask) {
  auto focused = call("focus_quenlark", json::object());
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_TRUE(host.windows.fake_window("agent-control")->snapshot().focused);
}

}  // namespace
}  // namespace quenlark
