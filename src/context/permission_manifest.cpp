/*
 * Builds permission catalogs and expands a permission reference into the entries it stands for.
 * make_command_catalog and allow_default_set derive allow- and deny- identifiers from command
 * names. resolve_permission_reference walks a reference through the catalog map, recursing into
 * default or named sets and collecting a pointer to each plain permission entry it reaches. Those
 * pointers point into the catalogs, so the catalogs must outlive the results.
 */
#include "context/permission_manifest.h"

#include <fmt/format.h>

#include <algorithm>

namespace quenlark {
namespace {

std::string permission_id(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  id += command;
  // Only the command part has its underscores turned into hyphens: allow- and set_title give
  // allow-set-title.
  std::replace(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), id.end(), '_', '-');
  return id;
}

// A qualified reference splits at its last colon; identifiers never hold one.
std::pair<std::string_view, std::string_view> split_reference(std::string_view catalog,
                                                              std::string_view reference) {
  // For example, core:window:allow-close gives catalog core:window and identifier allow-close,
  // while a bare allow-close stays in the current catalog.
  const auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {catalog, reference};
  return {reference.substr(0, colon), reference.substr(colon + 1)};
}

Status expand_reference(const PermissionCatalogs& catalogs, std::string_view catalog,
                        std::string_view reference, std::vector<ResolvedPermission>& out,
                        int depth) {
  // Set references cannot nest deeper than the catalogs do; a cycle would never end.
  if (depth > 8) return fail(fmt::format("permission set {} nests too deeply", reference));
  // Depth counts set levels from the top reference; a ninth level of nesting fails.
  const auto [catalog_key, identifier] = split_reference(catalog, reference);
  const auto manifest = catalogs.find(catalog_key);
  if (manifest == catalogs.end())
    return fail(fmt::format("unknown permission catalog {}", catalog_key));

  const PermissionManifest& found = manifest->second;
  // Plain permissions are checked before sets, so a set whose identifier equals a permission's is
  // never reached.
  if (const auto entry = found.permissions.find(identifier); entry != found.permissions.end()) {
    out.push_back({manifest->first, &entry->second});
    return ok();
  }
  const PermissionGroup* group = nullptr;
  if (found.default_set && found.default_set->identifier == identifier)
    group = &*found.default_set;
  else if (const auto set = found.named_sets.find(identifier); set != found.named_sets.end())
    group = &set->second;
  if (group == nullptr)
    return fail(fmt::format("unknown permission {}:{}", catalog_key, identifier));

  // A bare member resolves in the set's own catalog. A member reached twice is appended twice, and
  // the first failing member ends the expansion with its error.
  for (const std::string& member : group->members) {
    if (auto expanded = expand_reference(catalogs, manifest->first, member, out, depth + 1);
        !expanded)
      return expanded;
  }
  return ok();
}

}  // namespace

std::string allow_permission_id(std::string_view command) {
  return permission_id("allow-", command);
}

std::string deny_permission_id(std::string_view command) { return permission_id("deny-", command); }

PermissionManifest make_command_catalog(const std::vector<std::string_view>& commands,
                                        std::optional<PermissionGroup> default_set) {
  PermissionManifest manifest;
  manifest.default_set = std::move(default_set);
  for (const std::string_view command : commands) {
    PermissionEntry allow{.identifier = allow_permission_id(command),
                          .allowed_commands = {std::string(command)}};
    PermissionEntry deny{.identifier = deny_permission_id(command),
                         .denied_commands = {std::string(command)}};
    // emplace keeps the first entry for an identifier, so a command listed twice still yields one
    // pair of permissions.
    manifest.permissions.emplace(allow.identifier, std::move(allow));
    manifest.permissions.emplace(deny.identifier, std::move(deny));
  }
  return manifest;
}

PermissionGroup allow_default_set(const std::vector<std::string_view>& commands) {
  PermissionGroup set{.identifier = "default"};
  for (const std::string_view command : commands)
    set.members.push_back(allow_permission_id(command));
  return set;
}

Result<std::vector<ResolvedPermission>> resolve_permission_reference(
    const PermissionCatalogs& catalogs, std::string_view catalog, std::string_view reference) {
  std::vector<ResolvedPermission> resolved;
  if (auto expanded = expand_reference(catalogs, catalog, reference, resolved, 0); !expanded)
    return fail(expanded.error());
  return resolved;
}

PermissionCatalogs build_permission_catalogs() {
  PermissionCatalogs catalogs;
  // The host catalog goes in first. merge moves only the framework catalogs whose keys are not yet
  // present, so a framework key equal to app_acl_catalog_key stays with the host's catalog.
  catalogs.emplace(std::string(app_acl_catalog_key), build_app_acl_catalog());
  catalogs.merge(build_framework_catalogs());
  return catalogs;
}

}  // namespace quenlark
