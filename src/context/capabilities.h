#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "context/label_pattern.h"
#include "context/permission_manifest.h"
#include "context/url_pattern.h"
#include "core/json.h"
#include "core/result.h"

namespace quenlark {

// Pages that may use a capability: the host's own embedded pages, or remote pages whose URL
// matches one of the patterns.
struct RemotePages {
  std::vector<std::string> url_patterns;
};

// What one window's pages may call: permissions named by reference, bare for the host's own
// catalog, qualified (`core:window:allow-close`) for the framework's.
struct WindowCapability {
  std::string identifier;
  std::vector<std::string> webview_labels{};
  std::vector<std::string> window_labels{};
  std::optional<RemotePages> remote{};  // none: local pages only
  std::vector<std::string> permissions{};
};

// One way a command may be reached: from which pages and which labelled web views or windows.
struct GrantEntry {
  std::optional<UrlPattern> remote{};  // none: local pages only
  std::vector<LabelPattern> window_labels{};
  std::vector<LabelPattern> webview_labels{};
  std::optional<std::uint64_t> scope{};
};

using CommandGrant = std::vector<GrantEntry>;

// The capabilities resolved against the catalogs, by command name in byte order.
struct ResolvedCommandTable {
  std::map<std::string, CommandGrant> allowed;
  std::map<std::string, CommandGrant> denied;
  std::map<std::uint64_t, json> command_scopes;
  std::map<std::string, json> global_scopes;
  // The host has its own catalog, so its commands pass the table like the framework's.
  bool has_app_manifest = true;
};

// The capabilities of `agent-control`, `runtime-workspace` and `confirmation`, in that order.
std::vector<WindowCapability> window_capabilities();

// The name a page calls a catalog's command by: the host's own as it is, the framework's as
// "plugin:<catalog without core:>|<command>".
std::string grant_command_name(std::string_view catalog, std::string_view command);

// For each capability, each permission it names, each command that permission allows (or
// denies): one entry with the capability's labels and pages. An unknown permission, label
// pattern or URL pattern is an error.
Result<ResolvedCommandTable> resolve_command_table(
    const PermissionCatalogs& catalogs, const std::vector<WindowCapability>& capabilities);

// The table of the host's three windows. The capabilities are constants of the build, so a
// failure ends the calling thread with a panic.
ResolvedCommandTable build_resolved_command_table(const PermissionCatalogs& catalogs);

}  // namespace quenlark
