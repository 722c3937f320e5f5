/*
 * Lists every command name of the host's own catalog and turns that list into the catalog's
 * permission manifest through make_command_catalog.
 */
#include "context/permission_manifest.h"

namespace quenlark {

// The vector is built on the first call, and the same one is returned after that. Its names are
// kept in ascending byte order. window_capabilities adds allow permissions for the twenty-three
// names without the vigilo_browser_ prefix and none for the twelve with it.
const std::vector<std::string_view>& app_acl_commands() {
  // Twenty-three have a body in the host; the `vigilo_browser_` commands belong to the research
  // agent's embedded browser and are declared here only.
  static const std::vector<std::string_view> commands = {
      "approve_pending_action",
      "cancel_update",
      "check_for_update",
      "complete_app_close",
      "complete_update_flush",
      "export_diagnostics_bundle",
      "focus_quenlark",
      "get_pending_action",
      "install_update",
      "music_claim_lease",
      "music_commit_lease",
      "music_control",
      "music_heartbeat_lease",
      "music_release_lease",
      "music_snapshot",
      "music_user_override_lease",
      "open_external_url",
      "record_acceptance_milestone",
      "record_startup_milestone",
      "reject_pending_action",
      "renderer_heartbeat",
      "restart_runtime",
      "select_agent",
      "vigilo_browser_arm_selection",
      "vigilo_browser_clear_profile_data",
      "vigilo_browser_delete_profile",
      "vigilo_browser_fill_account",
      "vigilo_browser_hide",
      "vigilo_browser_history",
      "vigilo_browser_lock_all_sessions",
      "vigilo_browser_lock_site_session",
      "vigilo_browser_navigate",
      "vigilo_browser_open",
      "vigilo_browser_reload",
      "vigilo_browser_set_bounds",
  };
  return commands;
}

// Each call builds a new manifest from the same static list.
PermissionManifest build_app_acl_catalog() { return make_command_catalog(app_acl_commands()); }

}  // namespace quenlark
