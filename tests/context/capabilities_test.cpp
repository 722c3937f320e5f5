/*
 * Checks the resolved command table that the permission catalogs and the window capabilities
 * produce, and the pieces that feed it. build_permission_catalogs supplies the catalogs and
 * window_capabilities names what each window asks for. build_resolved_command_table or
 * resolve_command_table turns the two into per-command grants, keyed by the name that
 * grant_command_name derives. The tests pin the exact grant list, the order and sizes of the
 * capabilities, the name mapping, and the refusals for permissions or patterns that do not resolve
 * or compile.
 */
#include "context/capabilities.h"

#include <gtest/gtest.h>

namespace quenlark {
namespace {

using Entries = std::vector<std::string>;

// One grant entry as "<web view label> local" or "<web view label> <URL pattern>".
std::map<std::string, Entries> describe(const std::map<std::string, CommandGrant>& grants) {
  // Every entry must have no window labels and no scope. Its text therefore holds only the web
  // view label patterns, each followed by a space, then the remote URL pattern or "local". The
  // entries for one command keep the order the table gives them.
  std::map<std::string, Entries> described;
  for (const auto& [command, grant] : grants) {
    for (const GrantEntry& entry : grant) {
      std::string text;
      for (const LabelPattern& label : entry.webview_labels) text += label.text() + " ";
      text += entry.remote ? entry.remote->text() : "local";
      EXPECT_TRUE(entry.window_labels.empty()) << command;
      EXPECT_FALSE(entry.scope) << command;
      described[command].push_back(text);
    }
  }
  return described;
}

TEST(ResolvedCommandTable, HoldsTheFortySevenGrants) {
  // A command granted to both windows carries two entries, the launcher's first. The 17 shared
  // commands, 10 launcher-only and 3 confirmation-only commands give 30 commands and 17*2 + 10 + 3
  // = 47 entries.
  const Entries launcher = {"agent-control local"};
  const Entries both = {"agent-control local", "runtime-workspace http://127.0.0.1:*/*"};
  const Entries confirmation = {"confirmation local"};
  const std::map<std::string, Entries> expected = {
      {"approve_pending_action", confirmation},
      {"cancel_update", both},
      {"check_for_update", both},
      {"complete_app_close", both},
      {"complete_update_flush", both},
      {"export_diagnostics_bundle", both},
      {"focus_quenlark", both},
      {"get_pending_action", confirmation},
      {"install_update", both},
      {"music_claim_lease", launcher},
      {"music_commit_lease", launcher},
      {"music_control", launcher},
      {"music_heartbeat_lease", launcher},
      {"music_release_lease", launcher},
      {"music_snapshot", launcher},
      {"music_user_override_lease", launcher},
      {"open_external_url", both},
      {"plugin:deep-link|get_current", both},
      {"plugin:event|listen", both},
      {"plugin:window|close", both},
      {"plugin:window|is_maximized", both},
      {"plugin:window|minimize", both},
      {"plugin:window|start_dragging", both},
      {"plugin:window|toggle_maximize", both},
      {"record_acceptance_milestone", launcher},
      {"record_startup_milestone", launcher},
      {"reject_pending_action", confirmation},
      {"renderer_heartbeat", both},
      {"restart_runtime", launcher},
      {"select_agent", both},
  };
  // These two counts guard the expected table itself, so a mistyped row fails here before the
  // built table is compared.
  std::size_t entries = 0;
  for (const auto& [command, grant] : expected) entries += grant.size();
  ASSERT_EQ(expected.size(), 30u);
  ASSERT_EQ(entries, 47u);

  const ResolvedCommandTable table = build_resolved_command_table(build_permission_catalogs());
  // The maps are compared key by key and the entry vectors element by element, so an extra,
  // missing or reordered entry fails.
  EXPECT_EQ(describe(table.allowed), expected);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  EXPECT_TRUE(table.global_scopes.empty());
  EXPECT_TRUE(table.has_app_manifest);
}

TEST(WindowCapabilities, NameTheThreeWindowsInOrder) {
  // The permission counts agree with the grant table: agent-control has 27 = 17 shared + 10 own,
  // runtime-workspace has the 17 shared, and confirmation has the 3 pending-action ones.
  const std::vector<WindowCapability> capabilities = window_capabilities();
  ASSERT_EQ(capabilities.size(), 3u);
  const std::pair<const char*, std::size_t> expected[] = {
      {"agent-control", 27}, {"runtime-workspace", 17}, {"confirmation", 3}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(capabilities[i].identifier, expected[i].first);
    EXPECT_EQ(capabilities[i].webview_labels, std::vector<std::string>{expected[i].first});
    EXPECT_TRUE(capabilities[i].window_labels.empty());
    EXPECT_EQ(capabilities[i].permissions.size(), expected[i].second);
    for (const std::string& permission : capabilities[i].permissions)
      EXPECT_EQ(permission.find("deny-"), std::string::npos) << permission;
  }
  // Only runtime-workspace has remote pages; the other two windows' grants therefore describe as
  // "local".
  EXPECT_FALSE(capabilities[0].remote);
  ASSERT_TRUE(capabilities[1].remote);
  EXPECT_EQ(capabilities[1].remote->url_patterns, std::vector<std::string>{"http://127.0.0.1:*/*"});
  EXPECT_FALSE(capabilities[2].remote);
}

TEST(GrantCommandName, DropsTheCorePrefixOfFrameworkCatalogs) {
  // App ACL commands keep their name. Any other catalog maps to "plugin:<name>|<command>" after a
  // leading "core:" is dropped, so core:window and deep-link both take the plugin form.
  EXPECT_EQ(grant_command_name("__app-acl__", "select_agent"), "select_agent");
  EXPECT_EQ(grant_command_name("core:window", "close"), "plugin:window|close");
  EXPECT_EQ(grant_command_name("deep-link", "get_current"), "plugin:deep-link|get_current");
}

TEST(ResolveCommandTable, RefusesWhatDoesNotResolveOrCompile) {
  const PermissionCatalogs catalogs = build_permission_catalogs();
  // Each case below differs from base in one field, so its failure comes from that field.
  WindowCapability base{
      .identifier = "x", .webview_labels = {"x"}, .permissions = {"allow-select-agent"}};
  struct Case {
    const char* name;
    WindowCapability capability;
  };
  WindowCapability unknown = base;
  unknown.permissions = {"allow-nothing"};
  WindowCapability bad_label = base;
  // An unclosed bracket class, which LabelPattern::compile refuses.
  bad_label.webview_labels = {"x[a"};
  WindowCapability bad_url = base;
  // A named :id path segment, which UrlPattern::compile refuses.
  bad_url.remote = RemotePages{{"http://127.0.0.1:*/:id"}};
  for (const Case& c : {Case{"unknown permission", unknown}, Case{"label pattern", bad_label},
                        Case{"URL pattern", bad_url}})
    EXPECT_FALSE(resolve_command_table(catalogs, {c.capability})) << c.name;
}

TEST(ResolveCommandTable, ASetGrantsEveryCommandItStandsFor) {
  const PermissionCatalogs catalogs = build_permission_catalogs();
  // Sets expand to their members: core:event:default to listen, unlisten, emit and emit_to, and
  // deep-link:default to get_current, each renamed by grant_command_name.
  const WindowCapability capability{.identifier = "x",
                                    .webview_labels = {"x"},
                                    .permissions = {"core:event:default", "deep-link:default"}};
  const auto table = resolve_command_table(catalogs, {capability});
  ASSERT_TRUE(table) << table.error();
  Entries commands;
  for (const auto& [command, grant] : table->allowed) commands.push_back(command);
  // The map iterates in byte order, so deep-link precedes event, and emit precedes emit_to.
  EXPECT_EQ(commands,
            (Entries{"plugin:deep-link|get_current", "plugin:event|emit", "plugin:event|emit_to",
                     "plugin:event|listen", "plugin:event|unlisten"}));
}

}  // namespace
}  // namespace quenlark
