#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quenlark {

// Scope values a permission hands to the command it allows; no catalog of this host sets any.
struct PermissionScope {
  std::optional<std::vector<json>> allowed;
  std::optional<std::vector<json>> denied;
};

// One permission of a catalog: the commands it allows and those it denies.
struct PermissionEntry {
  std::string identifier;
  std::vector<std::string> allowed_commands{};
  std::vector<std::string> denied_commands{};
  std::optional<std::string> description{};
  PermissionScope scope{};
  std::optional<std::vector<std::uint8_t>> platforms{};
  std::uint64_t version = 0;  // zero: no version
};

// A named set of permissions. A member is an identifier of the same catalog, or a catalog key,
// a colon and an identifier of that catalog (entry or set).
struct PermissionGroup {
  std::string identifier;
  std::string description{};
  std::vector<std::string> members{};
};

// One permission catalog, its entries and sets keyed in byte order.
struct PermissionManifest {
  std::optional<PermissionGroup> default_set{};
  std::optional<json> global_scope_schema{};
  std::map<std::string, PermissionEntry, std::less<>> permissions{};
  std::map<std::string, PermissionGroup, std::less<>> named_sets{};
};

// Every catalog the host carries, by catalog key in byte order.
using PermissionCatalogs = std::map<std::string, PermissionManifest, std::less<>>;

inline constexpr std::string_view app_acl_catalog_key = "__app-acl__";

// "allow-" or "deny-" and the command with its underscores turned into hyphens.
std::string allow_permission_id(std::string_view command);
std::string deny_permission_id(std::string_view command);

// A catalog of one allow and one deny entry per command.
PermissionManifest make_command_catalog(const std::vector<std::string_view>& commands,
                                        std::optional<PermissionGroup> default_set = std::nullopt);

// The default set that holds the allow entries of `commands`, in that order.
PermissionGroup allow_default_set(const std::vector<std::string_view>& commands);

// A permission reached through a reference, with the catalog that holds it.
struct ResolvedPermission {
  std::string catalog;
  const PermissionEntry* entry;
};

// Follows a reference (bare: an identifier of `catalog`; qualified: split at its last colon)
// to the entries it stands for, sets expanded member by member, in declared order.
Result<std::vector<ResolvedPermission>> resolve_permission_reference(
    const PermissionCatalogs& catalogs, std::string_view catalog, std::string_view reference);

// The host's own catalog of its page commands.
PermissionManifest build_app_acl_catalog();
// The commands of the host's own catalog, in byte order.
const std::vector<std::string_view>& app_acl_commands();

// The framework's and its plugins' catalogs, keyed like the catalog map.
PermissionCatalogs build_framework_catalogs();

// The host's catalog and the framework's, in one map.
PermissionCatalogs build_permission_catalogs();

}  // namespace quenlark
