#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "app/command_dispatcher.h"
#include "context/capabilities.h"
#include "context/permission_manifest.h"
#include "fake/fake_host.h"
#include "host/framework_commands.h"
#include "runtime/runtime_page_events.h"

namespace quenlark {
namespace {

class FrameworkCommandsTest : public ::testing::Test {
 protected:
  FrameworkCommandsTest() {
    host.windows.set_command_handler([this](platform::CommandCall call, platform::CommandReply reply) {
      dispatch_command(host.app, std::move(call), reply);
    });
    launcher = host.open_window("agent-control", "quenlark-app://localhost/index.html");
    workspace = host.open_window("runtime-workspace", "http://127.0.0.1:4000/");
  }

  Result<ordered_json> call(std::string_view command, json arguments, std::string label) {
    return host.windows.call_command({.command = std::string(command),
                                      .arguments = std::move(arguments),
                                      .window_label = label,
                                      .webview_label = label});
  }

  fake::FakeHost host;
  std::shared_ptr<fake::FakeWindow> launcher;
  std::shared_ptr<fake::FakeWindow> workspace;
};

// A label in the request names no window: only the web view that called counts.
TEST_F(FrameworkCommandsTest, WindowCommandsActOnTheCallingWindowOnly) {
  const json naming_the_launcher = {{"label", "agent-control"}};
  ASSERT_TRUE(call(minimize_command, naming_the_launcher, "runtime-workspace"));
  ASSERT_TRUE(call(toggle_maximize_command, naming_the_launcher, "runtime-workspace"));
  ASSERT_TRUE(call(start_dragging_command, naming_the_launcher, "runtime-workspace"));
  EXPECT_EQ(*call(is_maximized_command, naming_the_launcher, "runtime-workspace"), ordered_json(true));
  ASSERT_TRUE(call(close_command, naming_the_launcher, "runtime-workspace"));

  const auto touched = workspace->snapshot();
  EXPECT_TRUE(touched.minimized);
  EXPECT_TRUE(touched.maximized);
  EXPECT_EQ(touched.drags, 1);
  EXPECT_EQ(touched.close_requests, 1);
  const auto untouched = launcher->snapshot();
  EXPECT_FALSE(untouched.minimized || untouched.maximized);
  EXPECT_EQ(untouched.drags, 0);
  EXPECT_EQ(untouched.close_requests, 0);
}

TEST_F(FrameworkCommandsTest, ToggleMaximizeFlipsAndWindowFailuresReachThePage) {
  ASSERT_TRUE(call(toggle_maximize_command, json::object(), "agent-control"));
  EXPECT_EQ(*call(is_maximized_command, json::object(), "agent-control"), ordered_json(true));
  ASSERT_TRUE(call(toggle_maximize_command, json::object(), "agent-control"));
  EXPECT_EQ(*call(is_maximized_command, json::object(), "agent-control"), ordered_json(false));

  launcher->edit([](auto& state) { state.failures["minimize"] = "The window is closed."; });
  EXPECT_EQ(call(minimize_command, json::object(), "agent-control").error(), "The window is closed.");
  EXPECT_EQ(call(minimize_command, json::object(), "no-such-window").error(),
            "The calling web view belongs to no window of this host.");
}

TEST_F(FrameworkCommandsTest, ListenGivesEachListenerItsOwnIdForAValidName) {
  std::set<std::uint64_t> ids;
  for (const char* event : {"quenlark-runtime", "quenlark://close-requested", "a_b:c/d-1"}) {
    auto id = call(listen_command, {{"event", event}, {"handler", 7u}}, "runtime-workspace");
    ASSERT_TRUE(id) << event << ": " << id.error();
    ids.insert(id->get<std::uint64_t>());
  }
  EXPECT_EQ(ids.size(), 3u);
  for (const std::string& event : {std::string(), std::string("two words"), std::string("dot.ted"),
                                   std::string(max_event_name_bytes + 1, 'e')})
    EXPECT_EQ(call(listen_command, {{"event", event}, {"handler", 1u}}, "agent-control").error(),
              "The event name is invalid.");
  EXPECT_EQ(call(listen_command, json::object(), "agent-control").error(),
            "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required "
            "key event");
  // Without its handler's number, a listener could not be caught up alone.
  EXPECT_EQ(call(listen_command, {{"event", "quenlark-runtime"}}, "agent-control").error(),
            "invalid args `handler` for command `plugin:event|listen`: command plugin:event|listen missing required "
            "key handler");
  EXPECT_EQ(call(listen_command, {{"event", "quenlark-runtime"}, {"handler", -1}}, "agent-control").error(),
            "invalid args `handler` for command `plugin:event|listen`: invalid value: integer `-1`, expected u64");
}

// A page that listens late still learns the runtime's last state, on the listener it has just
// added alone: its other listeners and the other windows heard that state when it was sent.
// Before any state there is nothing to hand over.
TEST_F(FrameworkCommandsTest, ListeningToTheRuntimeHandsTheNewListenerAloneTheLastStateSent) {
  auto listen = [&](std::string_view event, std::uint64_t handler) {
    return call(listen_command, {{"event", event}, {"handler", handler}}, "agent-control");
  };
  ASSERT_TRUE(listen("quenlark-runtime", 1));
  EXPECT_TRUE(launcher->snapshot().events.empty());

  emit_runtime_event(host.app, "restarting", json{{"attempt", 2}});
  emit_runtime_event(host.app, "fatal", json{{"message", "It ended."}, {"can_retry", true}});
  const json fatal = {{"event", "fatal"}, {"message", "It ended."}, {"can_retry", true}};
  const auto workspace_before = workspace->snapshot().events;
  ASSERT_TRUE(listen("quenlark-update-progress", 2));
  EXPECT_EQ(launcher->snapshot().events.size(), 2u) << "another event's listener is handed nothing";
  ASSERT_TRUE(listen("quenlark-runtime", 3));
  ASSERT_TRUE(listen("quenlark-runtime", 4));

  const auto heard = launcher->snapshot().events;
  ASSERT_EQ(heard.size(), 4u);
  for (std::size_t sent = 0; sent < 2; ++sent) EXPECT_EQ(heard[sent].listener, std::nullopt);
  for (std::uint64_t handler : {3u, 4u}) {
    const auto& handed = heard[handler - 1];
    EXPECT_EQ(handed.event, runtime_page_event);
    EXPECT_EQ(handed.listener, handler);
    EXPECT_EQ(handed.payload, fatal);
  }
  EXPECT_EQ(workspace->snapshot().events.size(), workspace_before.size());
}

// Every command the table admits reaches a body: none is answered as unknown.
TEST_F(FrameworkCommandsTest, EveryCommandOfTheTableHasAHandler) {
  const ResolvedCommandTable table = build_resolved_command_table(build_permission_catalogs());
  ASSERT_EQ(table.allowed.size(), 30u);
  for (const auto& [command, grant] : table.allowed) {
    auto answer = call(command, json::object(), "agent-control");
    EXPECT_TRUE(answer || answer.error() != "Command " + command + " not found") << command;
  }
}

}  // namespace
}  // namespace quenlark
