/*
 * Builds the permission catalogs of the framework's command groups, keyed by catalog name. Every
 * catalog except core comes from make_command_catalog, which gives each listed command an allow-
 * and a deny- permission. Each such catalog also gets a default set naming the allow- permissions
 * of some or all of its commands. The core catalog has no commands; its default set only points at
 * the default sets of the core: catalogs, and resolve_permission_reference follows those through
 * the same map.
 */
#include <string>
#include <vector>

#include "context/permission_manifest.h"

namespace quenlark {
namespace {

using Commands = std::vector<std::string_view>;

// The window's display queries and the framework's own version query; the names are ours.
constexpr std::string_view current_display = "current_display";
// These constants appear both in the window catalog's command list and in its default set, so the
// two always spell the names alike.
constexpr std::string_view primary_display = "primary_display";
constexpr std::string_view display_at_point = "display_at_point";
constexpr std::string_view available_displays = "available_displays";
constexpr std::string_view framework_version = "framework_version";

// Every command is both listed and in the default set, so granting <catalog>:default allows all of
// them. A deny- permission still exists for each command.
PermissionManifest catalog_allowing_all(const Commands& commands) {
  return make_command_catalog(commands, allow_default_set(commands));
}

// Holds only a default set and no permissions, so core:default is the only reference that resolves
// here. It expands to the nine qualified members, each looked up in its own catalog. A reference
// such as core:foo splits into catalog core and identifier foo, and fails as unknown.
PermissionManifest core_catalog() {
  PermissionManifest core;
  core.default_set = PermissionGroup{
      .identifier = "default",
      .members = {"core:path:default", "core:event:default", "core:window:default",
                  "core:webview:default", "core:app:default", "core:image:default",
                  "core:resources:default", "core:menu:default", "core:tray:default"}};
  return core;
}

// The default set allows only the queries and the listener commands. Hiding, showing, theming and
// data-store commands each need their own permission; app_hide, for example, needs allow-app-hide.
PermissionManifest app_catalog() {
  const Commands commands = {"app_hide", "app_show", "bundle_type", "default_window_icon",
                             "fetch_data_store_identifiers", "identifier", "name",
                             "register_listener", "remove_data_store", "remove_listener",
                             "set_app_theme", "set_dock_visibility", "supports_multiple_windows",
                             "version", framework_version};
  return make_command_catalog(
      commands, allow_default_set({"version", "name", framework_version, "identifier",
                                   "bundle_type", "register_listener", "remove_listener",
                                   "supports_multiple_windows"}));
}

// Every menu command is in the default set, so core:menu:default allows all of them.
PermissionManifest menu_catalog() {
  return catalog_allowing_all(
      {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
       "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
       "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
       "set_checked", "set_enabled", "set_icon", "set_text", "text"});
}

PermissionManifest tray_catalog() {
  return catalog_allowing_all({"get_by_id", "new", "remove_by_id", "set_icon",
                               "set_icon_as_template", "set_icon_with_as_template", "set_menu",
                               "set_show_menu_on_left_click", "set_temp_dir_path", "set_title",
                               "set_tooltip", "set_visible"});
}

// The default set allows only listing web views, querying their position and size, and the
// devtools toggle. Creating, closing, moving or resizing needs its own permission, for example
// allow-create-webview.
PermissionManifest webview_catalog() {
  const Commands commands = {
      "clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
      "set_webview_background_color", "set_webview_focus", "set_webview_position",
      "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
      "webview_position", "webview_show", "webview_size"};
  return make_command_catalog(
      commands, allow_default_set({"get_all_webviews", "webview_position", "webview_size",
                                   "internal_toggle_devtools"}));
}

PermissionManifest window_catalog() {
  const Commands commands = {
      "activity_name", "center", "close", "create", "cursor_position", "destroy",
      "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
      "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
      "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
      "is_resizable", "is_visible", "maximize", "minimize", "outer_position", "outer_size",
      "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom",
      "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
      "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
      "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects",
      "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
      "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
      "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
      "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
      "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
      "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
      "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize", "unminimize",
      current_display, primary_display, display_at_point, available_displays};
  // The default set allows the read-only queries, the four display queries and
  // internal_toggle_maximize. Every setter and every window action needs its own permission, for
  // example core:window:allow-close or allow-set-title.
  return make_command_catalog(
      commands,
      allow_default_set({"get_all_windows", "scale_factor", "inner_position", "outer_position",
                         "inner_size", "outer_size", "is_fullscreen", "is_minimized",
                         "is_maximized", "is_focused", "is_decorated", "is_resizable",
                         "is_maximizable", "is_minimizable", "is_closable", "is_visible",
                         "is_enabled", "title", current_display, primary_display,
                         display_at_point, available_displays, "cursor_position", "theme",
                         "is_always_on_top", "activity_name", "scene_identifier",
                         "internal_toggle_maximize"}));
}

}  // namespace

// Each key is the catalog part of a qualified reference, so core:window:allow-close resolves in
// the core:window entry. emplace ignores a key that is already present, so every key is added
// exactly once here.
PermissionCatalogs build_framework_catalogs() {
  PermissionCatalogs catalogs;
  catalogs.emplace("core", core_catalog());
  catalogs.emplace("core:app", app_catalog());
  catalogs.emplace("core:event", catalog_allowing_all({"listen", "unlisten", "emit", "emit_to"}));
  catalogs.emplace("core:image",
                   catalog_allowing_all({"from_bytes", "from_path", "new", "rgba", "size"}));
  catalogs.emplace("core:menu", menu_catalog());
  catalogs.emplace("core:path",
                   catalog_allowing_all({"basename", "dirname", "extname", "is_absolute", "join",
                                         "normalize", "resolve", "resolve_directory"}));
  catalogs.emplace("core:resources", catalog_allowing_all({"close"}));
  catalogs.emplace("core:tray", tray_catalog());
  catalogs.emplace("core:webview", webview_catalog());
  catalogs.emplace("core:window", window_catalog());
  // The default set allows only get_current; registering or unregistering needs allow-register or
  // allow-unregister.
  catalogs.emplace("deep-link",
                   make_command_catalog({"get_current", "is_registered", "register", "unregister"},
                                        allow_default_set({"get_current"})));
  // The default set allows only open. execute, spawn, kill and stdin_write each need their own
  // permission, for example allow-stdin-write.
  catalogs.emplace("shell",
                   make_command_catalog({"execute", "kill", "open", "spawn", "stdin_write"},
                                        allow_default_set({"open"})));
  // Like window-state below, this catalog allows every one of its commands through its default
  // set.
  catalogs.emplace("updater", catalog_allowing_all({"check", "download", "install",
                                                    "download_and_install"}));
  catalogs.emplace("window-state",
                   catalog_allowing_all({"filename", "restore_state", "save_window_state"}));
  return catalogs;
}

}  // namespace quenlark
