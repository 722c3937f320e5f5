/*
 * Supports the installed-app smoke harness by writing a one-line readiness record for this process
 * and checking for a stop file. The two path checks share check_proof_path and differ only in
 * their error texts.
 */
#include "diagnostics/installed_app_ready.h"

#include <system_error>

#include "core/json.h"
#include "diagnostics/proof_file.h"
#include "diagnostics/proof_path.h"
#include "platform/process_identity.h"

namespace quenlark {

std::string installed_app_ready_text(std::uint32_t host_pid, std::string_view workspace_url) {
  // For pid 42 this gives {"contract":…,"host_pid":42,"status":"ready","url":…}, with keys sorted
  // by the json object's ordering.
  return to_compact_json(json{{"contract", installed_app_ready_contract},
                              {"host_pid", host_pid},
                              {"status", "ready"},
                              {"url", workspace_url}});
}

Result<std::filesystem::path> check_install_smoke_ready_path(std::string_view value) {
  return check_proof_path(value, {"the installed-app smoke readiness path must be absolute",
                                  "the installed-app smoke readiness path has no parent",
                                  "the installed-app smoke readiness directory does not exist"});
}

Result<std::filesystem::path> check_install_smoke_stop_path(std::string_view value) {
  return check_proof_path(value, {"the installed-app smoke stop path must be absolute",
                                  "the installed-app smoke stop path has no parent",
                                  "the installed-app smoke stop directory does not exist"});
}

Status write_installed_app_ready(const std::filesystem::path& ready_path, std::string_view workspace_url) {
  // The record carries the current process id, so the harness can tell which host announced
  // itself.
  return create_owner_only_file(ready_path, installed_app_ready_text(platform::current_process_id(), workspace_url));
}

bool install_smoke_stop_requested(const std::filesystem::path& stop_path) {
  std::error_code error;
  // Any error, including a file that does not exist yet, reads as not requested, so checking
  // before the harness creates the file just returns false.
  return std::filesystem::is_regular_file(stop_path, error);
}

}  // namespace quenlark
