/*
 * Defines the three window capabilities and resolves them against the permission catalogs into
 * tables that map a command name to the grants allowing or denying it. Each capability lists
 * permission references, and resolve_command_table expands each one through
 * resolve_permission_reference. Every command a reference reaches gets one GrantEntry per page
 * kind the capability admits. Each entry carries the compiled window and webview labels and, for
 * remote pages, a URL pattern. build_resolved_command_table turns any failure into a panic, so a
 * bad label, pattern or reference stops the start.
 */
#include "context/capabilities.h"

#include "core/panic.h"

namespace quenlark {
namespace {

// The only remote URL pattern here, and only the workspace capability uses it.
constexpr std::string_view loopback_pages = "http://127.0.0.1:*/*";

// Commands that both the launcher's window and the runtime's workspace pages call.
const std::vector<std::string_view> shared_commands = {
    "cancel_update",         "check_for_update",          "complete_app_close",
    "complete_update_flush", "export_diagnostics_bundle", "focus_quenlark",
    "install_update",        "open_external_url",         "renderer_heartbeat",
    "select_agent"};

// Commands only the launcher's window calls, from bundled pages.
const std::vector<std::string_view> launcher_commands = {
    "music_claim_lease",         "music_commit_lease",          "music_control",
    "music_heartbeat_lease",     "music_release_lease",         "music_snapshot",
    "music_user_override_lease", "record_acceptance_milestone", "record_startup_milestone",
    "restart_runtime"};

// Only the confirmation capability is given these commands.
const std::vector<std::string_view> pending_action_commands = {
    "approve_pending_action", "get_pending_action", "reject_pending_action"};

// Single entries, never a default set: the sets of these catalogs grant far more.
const std::vector<std::string_view> window_chrome_permissions = {
    "core:event:allow-listen",          "core:window:allow-close",
    "core:window:allow-is-maximized",   "core:window:allow-minimize",
    "core:window:allow-start-dragging", "core:window:allow-toggle-maximize",
    "deep-link:allow-get-current"};

// Each command becomes allow_permission_id(command); resolve_command_table resolves these
// references with app_acl_catalog_key passed alongside.
void add_allow_permissions(std::vector<std::string>& permissions,
                           const std::vector<std::string_view>& commands) {
  for (const std::string_view command : commands)
    permissions.push_back(allow_permission_id(command));
}

// These references already name their catalog and are copied as they stand.
void add_references(std::vector<std::string>& permissions,
                    const std::vector<std::string_view>& references) {
  permissions.insert(permissions.end(), references.begin(), references.end());
}

// The first label that fails to compile ends the call with its error, and no partial list is
// returned.
Result<std::vector<LabelPattern>> compile_labels(const std::vector<std::string>& labels) {
  std::vector<LabelPattern> patterns;
  for (const std::string& label : labels) {
    auto pattern = LabelPattern::compile(label);
    if (!pattern) return fail(pattern.error());
    patterns.push_back(*std::move(pattern));
  }
  return patterns;
}

// The entries one capability gives each command it reaches: one per page kind it admits.
Result<std::vector<GrantEntry>> grant_entries(const WindowCapability& capability) {
  auto window_labels = compile_labels(capability.window_labels);
  if (!window_labels) return fail(window_labels.error());
  auto webview_labels = compile_labels(capability.webview_labels);
  if (!webview_labels) return fail(webview_labels.error());

  std::vector<GrantEntry> entries;
  // A local capability gives one entry with no URL pattern. A remote one gives one entry per URL
  // pattern, so an empty url_patterns list leaves its commands with empty grant lists.
  if (!capability.remote) {
    entries.push_back({.window_labels = *window_labels, .webview_labels = *webview_labels});
    return entries;
  }
  for (const std::string& url : capability.remote->url_patterns) {
    auto pattern = UrlPattern::compile(url);
    if (!pattern) return fail(pattern.error());
    entries.push_back({.remote = *std::move(pattern),
                       .window_labels = *window_labels,
                       .webview_labels = *webview_labels});
  }
  return entries;
}

// operator[] creates an empty grant for a new name. Entries from several capabilities pile up in
// capability order, and duplicates are kept.
void add_grants(std::map<std::string, CommandGrant>& table, std::string_view catalog,
                const std::vector<std::string>& commands, const std::vector<GrantEntry>& entries) {
  for (const std::string& command : commands) {
    CommandGrant& grant = table[grant_command_name(catalog, command)];
    grant.insert(grant.end(), entries.begin(), entries.end());
  }
}

}  // namespace

std::vector<WindowCapability> window_capabilities() {
  // The launcher gets the shared commands, its own commands and the window-chrome references. The
  // workspace gets the shared commands and chrome, for loopback pages only. The confirmation
  // window gets only the pending-action commands.
  WindowCapability launcher{.identifier = "agent-control", .webview_labels = {"agent-control"}};
  add_allow_permissions(launcher.permissions, shared_commands);
  add_allow_permissions(launcher.permissions, launcher_commands);
  add_references(launcher.permissions, window_chrome_permissions);

  WindowCapability workspace{.identifier = "runtime-workspace",
                             .webview_labels = {"runtime-workspace"},
                             .remote = RemotePages{{std::string(loopback_pages)}}};
  add_allow_permissions(workspace.permissions, shared_commands);
  add_references(workspace.permissions, window_chrome_permissions);

  WindowCapability confirmation{.identifier = "confirmation", .webview_labels = {"confirmation"}};
  add_allow_permissions(confirmation.permissions, pending_action_commands);

  return {launcher, workspace, confirmation};
}

// For example, ("core:window", "close") gives "plugin:window|close", ("deep-link", "get-current")
// gives "plugin:deep-link|get-current", and an app-catalog command keeps its bare name.
std::string grant_command_name(std::string_view catalog, std::string_view command) {
  if (catalog == app_acl_catalog_key) return std::string(command);
  constexpr std::string_view core_prefix = "core:";
  if (catalog.substr(0, core_prefix.size()) == core_prefix)
    catalog.remove_prefix(core_prefix.size());
  return "plugin:" + std::string(catalog) + "|" + std::string(command);
}

Result<ResolvedCommandTable> resolve_command_table(
    const PermissionCatalogs& catalogs, const std::vector<WindowCapability>& capabilities) {
  ResolvedCommandTable table;
  // Capabilities are processed in order, and the first error stops the whole resolution with no
  // partial table.
  for (const WindowCapability& capability : capabilities) {
    const auto entries = grant_entries(capability);
    if (!entries) return fail(entries.error());
    for (const std::string& reference : capability.permissions) {
      const auto permissions =
          resolve_permission_reference(catalogs, app_acl_catalog_key, reference);
      if (!permissions) return fail(permissions.error());
      // A resolved entry's allowed and denied commands get the same grant entries, so a denial is
      // bound to the same page kinds as the allowance.
      for (const auto& [catalog, entry] : *permissions) {
        add_grants(table.allowed, catalog, entry->allowed_commands, *entries);
        add_grants(table.denied, catalog, entry->denied_commands, *entries);
      }
    }
  }
  return table;
}

ResolvedCommandTable build_resolved_command_table(const PermissionCatalogs& catalogs) {
  auto table = resolve_command_table(catalogs, window_capabilities());
  // The panic message carries the resolution error.
  if (!table) panic("the window capabilities do not resolve: " + table.error());
  return *std::move(table);
}

}  // namespace quenlark
