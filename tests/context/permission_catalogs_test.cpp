/*
 * Tests the permission catalogs: the app's own ACL catalog, the framework catalogs with their
 * default sets, and how permission references resolve across them. Each catalog is a
 * PermissionManifest whose entries pair an allow- and a deny- identifier for every command.
 * build_permission_catalogs joins the app catalog with build_framework_catalogs.
 * resolve_permission_reference looks a reference up from a given catalog and expands sets into
 * their allow entries. The tests pin counts, order, identifier spelling and the errors for unknown
 * names.
 */
#include <gtest/gtest.h>

#include "context/permission_manifest.h"

namespace quenlark {
namespace {

// Sums the allowed command lists only. Under the entry rule each deny entry lists none of them, so
// the sum equals the number of allow entries.
std::size_t command_count(const PermissionManifest& manifest) {
  std::size_t count = 0;
  for (const auto& [id, entry] : manifest.permissions) count += entry.allowed_commands.size();
  return count;
}

// Catalog keys in the collection's iteration order.
std::vector<std::string> keys_of(const PermissionCatalogs& catalogs) {
  std::vector<std::string> keys;
  for (const auto& [key, manifest] : catalogs) keys.push_back(key);
  return keys;
}

// Every entry follows from one command: allow-/deny- and the name with hyphens, one list set.
void expect_entry_rule(const std::string& catalog, const PermissionManifest& manifest) {
  // An identifier counts as allow only with the allow- prefix; anything else is read as deny, so
  // the identifier round trip below catches a misspelled prefix. Each entry must name exactly one
  // command, carry no description, scope, platforms or version, and have its twin.
  for (const auto& [id, entry] : manifest.permissions) {
    SCOPED_TRACE(catalog + " " + id);
    EXPECT_EQ(entry.identifier, id);
    EXPECT_FALSE(entry.description);
    EXPECT_FALSE(entry.scope.allowed);
    EXPECT_FALSE(entry.scope.denied);
    EXPECT_FALSE(entry.platforms);
    EXPECT_EQ(entry.version, 0u);
    const bool allow = id.rfind("allow-", 0) == 0;
    const auto& named = allow ? entry.allowed_commands : entry.denied_commands;
    const auto& other = allow ? entry.denied_commands : entry.allowed_commands;
    ASSERT_EQ(named.size(), 1u);
    EXPECT_TRUE(other.empty());
    // Round-trips the command through the identifier builders; for example, select_agent gives
    // allow-select-agent and deny-select-agent.
    EXPECT_EQ(id, allow ? allow_permission_id(named[0]) : deny_permission_id(named[0]));
    const std::string twin = allow ? deny_permission_id(named[0]) : allow_permission_id(named[0]);
    EXPECT_TRUE(manifest.permissions.count(twin));
  }
}

TEST(AppAclCatalog, HoldsAnAllowAndADenyEntryPerCommand) {
  const PermissionManifest acl = build_app_acl_catalog();
  // 35 commands with one allow and one deny entry each give 70 entries, and the catalog has no
  // sets or global scope schema.
  EXPECT_EQ(app_acl_commands().size(), 35u);
  EXPECT_EQ(acl.permissions.size(), 70u);
  EXPECT_FALSE(acl.default_set);
  EXPECT_FALSE(acl.global_scope_schema);
  EXPECT_TRUE(acl.named_sets.empty());
  expect_entry_rule("__app-acl__", acl);

  // Byte order puts every allow- entry ahead of every deny- entry.
  auto entry = acl.permissions.begin();
  // The walk requires app_acl_commands to list the commands in the order their allow- identifiers
  // sort. "allow-" sorts ahead of "deny-", and both halves repeat the same order.
  for (const std::string_view command : app_acl_commands())
    EXPECT_EQ((entry++)->second.allowed_commands, std::vector<std::string>{std::string(command)});
  for (const std::string_view command : app_acl_commands())
    EXPECT_EQ((entry++)->second.denied_commands, std::vector<std::string>{std::string(command)});
}

TEST(AppAclCatalog, IdentifiersTurnBackIntoTheirCommands) {
  const PermissionManifest acl = build_app_acl_catalog();
  const std::pair<const char*, const char*> cases[] = {
      {"allow-vigilo-browser-lock-all-sessions", "vigilo_browser_lock_all_sessions"},
      {"allow-focus-quenlark", "focus_quenlark"},
      {"allow-select-agent", "select_agent"},
  };
  // Underscores in the command become hyphens in the identifier; the rest of the name is kept as
  // it is.
  for (const auto& [id, command] : cases)
    EXPECT_EQ(acl.permissions.at(id).allowed_commands, std::vector<std::string>{command});
  EXPECT_EQ(acl.permissions.at("deny-music-claim-lease").denied_commands,
            std::vector<std::string>{"music_claim_lease"});
}

TEST(PermissionCatalogs, FifteenCatalogsInByteOrder) {
  // Byte order puts "__app-acl__" first because "_" sorts before lowercase letters, and "core"
  // before "core:app" because it is a prefix.
  EXPECT_EQ(keys_of(build_permission_catalogs()),
            (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event", "core:image",
                                      "core:menu", "core:path", "core:resources", "core:tray",
                                      "core:webview", "core:window", "deep-link", "shell",
                                      "updater", "window-state"}));
}

TEST(FrameworkCatalogs, CommandsEntriesAndDefaultSets) {
  struct Expected {
    const char* key;
    std::size_t commands;
    std::size_t default_members;
  };
  // The columns are the command count and the default-set size. The commands sum to 179, and two
  // entries per command give 358.
  const Expected table[] = {
      {"core", 0, 9},           {"core:app", 15, 8},    {"core:event", 4, 4},
      {"core:image", 5, 5},     {"core:menu", 22, 22},  {"core:path", 8, 8},
      {"core:resources", 1, 1}, {"core:tray", 12, 12},  {"core:webview", 18, 4},
      {"core:window", 78, 28},  {"deep-link", 4, 1},    {"shell", 5, 1},
      {"updater", 4, 4},        {"window-state", 3, 3},
  };
  const PermissionCatalogs catalogs = build_framework_catalogs();
  ASSERT_EQ(catalogs.size(), 14u);
  std::size_t commands = 0;
  std::size_t entries = 0;
  for (const Expected& expected : table) {
    SCOPED_TRACE(expected.key);
    const PermissionManifest& manifest = catalogs.at(expected.key);
    EXPECT_EQ(command_count(manifest), expected.commands);
    EXPECT_EQ(manifest.permissions.size(), 2 * expected.commands);
    ASSERT_TRUE(manifest.default_set);
    EXPECT_EQ(manifest.default_set->identifier, "default");
    EXPECT_EQ(manifest.default_set->description, "");
    EXPECT_EQ(manifest.default_set->members.size(), expected.default_members);
    EXPECT_TRUE(manifest.named_sets.empty());
    EXPECT_FALSE(manifest.global_scope_schema);
    expect_entry_rule(expected.key, manifest);
    for (const std::string& member : manifest.default_set->members) {
      // "core" has no commands of its own, and its default members name other catalogs' sets, so
      // the allow- check applies only to the remaining catalogs.
      if (std::string(expected.key) == "core") continue;
      EXPECT_TRUE(member.rfind("allow-", 0) == 0 && manifest.permissions.count(member)) << member;
    }
    commands += command_count(manifest);
    entries += manifest.permissions.size();
  }
  EXPECT_EQ(commands, 179u);
  EXPECT_EQ(entries, 358u);
}

TEST(FrameworkCatalogs, NamedDefaultSetsListTheirEntriesInOrder) {
  const PermissionCatalogs catalogs = build_framework_catalogs();
  using Members = std::vector<std::string>;
  // These members are catalog:set references to whole sets, in the listed order, not entries of
  // core itself.
  EXPECT_EQ(catalogs.at("core").default_set->members,
            (Members{"core:path:default", "core:event:default", "core:window:default",
                     "core:webview:default", "core:app:default", "core:image:default",
                     "core:resources:default", "core:menu:default", "core:tray:default"}));
  EXPECT_EQ(catalogs.at("core:event").default_set->members,
            (Members{"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
  EXPECT_EQ(catalogs.at("core:webview").default_set->members,
            (Members{"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                     "allow-internal-toggle-devtools"}));
  EXPECT_EQ(
      catalogs.at("updater").default_set->members,
      (Members{"allow-check", "allow-download", "allow-install", "allow-download-and-install"}));
  EXPECT_EQ(catalogs.at("deep-link").default_set->members, Members{"allow-get-current"});
  EXPECT_EQ(catalogs.at("shell").default_set->members, Members{"allow-open"});
  const Members& window = catalogs.at("core:window").default_set->members;
  // Only the two ends of the 28-member core:window set are pinned.
  EXPECT_EQ(window.front(), "allow-get-all-windows");
  EXPECT_EQ(window.back(), "allow-internal-toggle-maximize");
}

TEST(FrameworkCatalogs, CoreDefaultStandsForNinetyTwoAllowEntries) {
  const PermissionCatalogs catalogs = build_permission_catalogs();
  // Resolved from the app catalog, core:default expands its nested sets down to allow entries:
  // 8+4+5+22+8+1+12+4+28 = 92, each term a default-set size from the table above.
  const auto expanded = resolve_permission_reference(catalogs, "__app-acl__", "core:default");
  ASSERT_TRUE(expanded) << expanded.error();
  EXPECT_EQ(expanded->size(), 92u);
  std::map<std::string, std::size_t> per_catalog;
  for (const ResolvedPermission& permission : *expanded) {
    EXPECT_EQ(permission.entry->allowed_commands.size(), 1u);
    EXPECT_TRUE(permission.entry->denied_commands.empty());
    // Counts the expanded entries per source catalog, which must equal each nested default set's
    // size.
    ++per_catalog[permission.catalog];
  }
  EXPECT_EQ(per_catalog, (std::map<std::string, std::size_t>{{"core:app", 8},
                                                             {"core:event", 4},
                                                             {"core:image", 5},
                                                             {"core:menu", 22},
                                                             {"core:path", 8},
                                                             {"core:resources", 1},
                                                             {"core:tray", 12},
                                                             {"core:webview", 4},
                                                             {"core:window", 28}}));
}

TEST(PermissionReference, ResolvesWithinItsOwnCatalog) {
  const PermissionCatalogs catalogs = build_permission_catalogs();
  struct Case {
    std::string_view reference;
    Result<std::string> catalog;
  };
  // A bare identifier is looked up in the calling catalog, here __app-acl__, so allow-listen fails
  // there. A prefixed reference resolves in the catalog named before its final identifier, even
  // when that name itself contains a colon, as in core:window.
  const Case cases[] = {
      {"allow-select-agent", std::string("__app-acl__")},
      {"core:window:allow-close", std::string("core:window")},
      {"core:resources:allow-close", std::string("core:resources")},
      {"deep-link:default", std::string("deep-link")},
      {"allow-listen", fail("unknown permission __app-acl__:allow-listen")},
      {"core:nothing:allow-close", fail("unknown permission catalog core:nothing")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    const auto resolved = resolve_permission_reference(catalogs, "__app-acl__", c.reference);
    if (!c.catalog) {
      EXPECT_EQ(resolved.error(), c.catalog.error());
      continue;
    }
    ASSERT_TRUE(resolved) << resolved.error();
    // Each of these references stands for a single entry; deep-link:default has one member.
    ASSERT_EQ(resolved->size(), 1u);
    EXPECT_EQ((*resolved)[0].catalog, *c.catalog);
  }
}

}  // namespace
}  // namespace quenlark
