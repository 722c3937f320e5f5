/*
 * Checks check_command_access, which admits or refuses a call by its command name, web view label
 * and page URL, using the table built from the catalogs and window capabilities. A fixture builds
 * that table once per suite. A table-driven test runs every admission row through it and expects
 * either admission or the fixed refusal text. A further test shows that gate_command_handler wraps
 * a handler so that a refused call gets a failure reply without the handler ever running.
 */
#include "context/command_gate.h"

#include <gtest/gtest.h>

namespace quenlark {
namespace {

// The page URLs each window loads in normal use: bundled content under the custom scheme, and the
// workspace on loopback with a port, query and fragment.
constexpr const char* launcher_page = "quenlark-app://localhost/index.html?desktop=starting";
constexpr const char* workspace_page = "http://127.0.0.1:4000/app?x=1&agent=fabrin#f";

struct Admission {
  const char* command;
  const char* label;  // window and web view carry the same label
  const char* page;
  bool admitted;
};

const Admission admissions[] = {
    // The workspace is admitted on 127.0.0.1 over http only, on any port, path, query, hash.
    {"select_agent", "runtime-workspace", workspace_page, true},
    {"select_agent", "runtime-workspace", "http://127.1:9/", true},
    {"select_agent", "runtime-workspace", "http://127.0.0.1/", true},
    {"select_agent", "runtime-workspace", "http://u:p@127.0.0.1:5/", true},
    {"select_agent", "runtime-workspace", "https://127.0.0.1:1/", false},
    {"select_agent", "runtime-workspace", "http://localhost:1/", false},
    {"select_agent", "runtime-workspace", "http://127.0.0.2/", false},
    {"select_agent", "runtime-workspace", "http://[::1]:1/", false},
    {"select_agent", "runtime-workspace", "ws://127.0.0.1:1/", false},
    {"select_agent", "runtime-workspace", "not a url", false},
    {"select_agent", "runtime-workspace", launcher_page, false},
    {"plugin:window|close", "runtime-workspace", workspace_page, true},
    // The launcher window is admitted only on bundled content.
    {"select_agent", "agent-control", launcher_page, true},
    {"select_agent", "agent-control", "http://quenlark-app.localhost:8080/index.html?a=1", false},
    {"select_agent", "agent-control", "https://quenlark-app.localhost/", false},
    {"select_agent", "agent-control", "https://example.com/", false},
    {"select_agent", "agent-control", workspace_page, false},
    {"select_agent", "agent-control", "quenlark://localhost/", false},
    {"music_control", "agent-control", launcher_page, true},
    {"restart_runtime", "agent-control", launcher_page, true},
    // Media, milestones and restarts stay with the launcher window.
    {"music_control", "runtime-workspace", workspace_page, false},
    {"music_claim_lease", "runtime-workspace", workspace_page, false},
    {"record_startup_milestone", "runtime-workspace", workspace_page, false},
    {"record_acceptance_milestone", "runtime-workspace", workspace_page, false},
    {"restart_runtime", "runtime-workspace", workspace_page, false},
    // Pending actions are decided from the confirmation window alone, which gets nothing else.
    {"get_pending_action", "confirmation", launcher_page, true},
    {"approve_pending_action", "confirmation", launcher_page, true},
    {"reject_pending_action", "confirmation", launcher_page, true},
    {"get_pending_action", "confirmation", "https://example.com/", false},
    {"get_pending_action", "agent-control", launcher_page, false},
    {"approve_pending_action", "runtime-workspace", workspace_page, false},
    {"plugin:event|listen", "confirmation", launcher_page, false},
    {"select_agent", "confirmation", launcher_page, false},
    // Labels and names are compared byte for byte.
    {"select_agent", "Agent-Control", launcher_page, false},
    {"select_agent", "RUNTIME-WORKSPACE", workspace_page, false},
    {"get_pending_action", "Confirmation", launcher_page, false},
    {"select_agent", "settings", launcher_page, false},
    {"SELECT_AGENT", "agent-control", launcher_page, false},
    // No window holds a grant for these.
    {"vigilo_browser_open", "agent-control", launcher_page, false},
    {"vigilo_browser_open", "runtime-workspace", workspace_page, false},
    {"plugin:event|unlisten", "agent-control", launcher_page, false},
    {"plugin:event|emit", "agent-control", launcher_page, false},
    {"plugin:event|emit_to", "runtime-workspace", workspace_page, false},
    {"plugin:updater|check", "agent-control", launcher_page, false},
    {"plugin:updater|download_and_install", "runtime-workspace", workspace_page, false},
    {"plugin:shell|open", "agent-control", launcher_page, false},
    {"plugin:shell|execute", "runtime-workspace", workspace_page, false},
    {"plugin:resources|close", "agent-control", launcher_page, false},
    {"plugin:window-state|save_window_state", "agent-control", launcher_page, false},
};

// One table is shared across the suite rather than rebuilt per test. It is created in
// SetUpTestSuite and deleted in TearDownTestSuite, so check works only between them.
class CommandGate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    table_ = new ResolvedCommandTable(build_resolved_command_table(build_permission_catalogs()));
  }
  static void TearDownTestSuite() { delete table_; }

  // Packs the four fields into one call record. Window and web view labels are separate arguments
  // so that a test can make them differ.
  static Status check(const std::string& command, const std::string& window,
                      const std::string& webview, const std::string& page) {
    return check_command_access(
        *table_,
        {.command = command, .window_label = window, .webview_label = webview, .page_url = page});
  }

  static ResolvedCommandTable* table_;
};

ResolvedCommandTable* CommandGate::table_ = nullptr;

TEST_F(CommandGate, AdmitsByCommandLabelAndPage) {
  for (const Admission& a : admissions) {
    SCOPED_TRACE(std::string(a.command) + " from " + a.label + " at " + a.page);
    // Each row passes its label as both the window label and the web view label.
    const Status status = check(a.command, a.label, a.label, a.page);
    const std::string refusal = "Command " + std::string(a.command) + " not allowed by ACL";
    // Turning both sides into strings makes a failure print the actual refusal message, not just
    // true or false.
    EXPECT_EQ(status ? "admitted" : status.error(), a.admitted ? "admitted" : refusal);
  }
}

TEST_F(CommandGate, GrantsFollowTheWebViewLabel) {
  // Admitted even though the window is "other": grants match on the web view label, and the
  // capability entries carry no window labels.
  EXPECT_TRUE(check("select_agent", "other", "agent-control", launcher_page));
  // Refused because the web view label "other" matches no capability, although the window label
  // would.
  EXPECT_FALSE(check("select_agent", "agent-control", "other", launcher_page));
}

TEST(GatedCommandHandler, ARefusedCallNeverReachesTheHandler) {
  // The table is handed over as a shared pointer to const, which the gated handler can keep alive
  // for as long as it holds it.
  auto table = std::make_shared<const ResolvedCommandTable>(
      build_resolved_command_table(build_permission_catalogs()));
  std::vector<std::string> handled;
  // The inner handler records each command it receives and replies true, so any call that gets
  // past the gate shows up in handled.
  const platform::CommandHandler gated =
      gate_command_handler(table, [&](platform::CommandCall call, platform::CommandReply reply) {
        handled.push_back(call.command);
        reply(ordered_json(true));
      });

  std::vector<Result<ordered_json>> replies;
  const auto collect = [&](Result<ordered_json> answer) { replies.push_back(std::move(answer)); };
  // Refused: restart_runtime is granted only to agent-control, so this reply must come from the
  // gate itself.
  gated({.command = "restart_runtime",
         .window_label = "runtime-workspace",
         .webview_label = "runtime-workspace",
         .page_url = workspace_page},
        collect);
  gated({.command = "restart_runtime",
         .window_label = "agent-control",
         .webview_label = "agent-control",
         .page_url = launcher_page},
        collect);

  // Only the second call reached the handler. The replies arrive in call order: the ACL refusal
  // first, then the handler's true.
  EXPECT_EQ(handled, std::vector<std::string>{"restart_runtime"});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], fail("Command restart_runtime not allowed by ACL"));
  EXPECT_EQ(replies[1], ordered_json(true));
}

}  // namespace
}  // namespace quenlark
