#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quenlark {

// An installed-app smoke test starts the host, waits for the readiness record that
// QUENLARK_INSTALL_SMOKE_READY_FILE names, and stops the host by creating the file that
// QUENLARK_INSTALL_SMOKE_STOP_FILE names.
inline constexpr const char* install_smoke_ready_variable = "QUENLARK_INSTALL_SMOKE_READY_FILE";
inline constexpr const char* install_smoke_stop_variable = "QUENLARK_INSTALL_SMOKE_STOP_FILE";
inline constexpr std::string_view installed_app_ready_contract = "quenlark.installed-app-ready.v1";

// The readiness record: compact JSON, keys in byte order, nothing after the closing brace.
std::string installed_app_ready_text(std::uint32_t host_pid, std::string_view workspace_url);

// The readiness path, once it can be written to.
Result<std::filesystem::path> check_install_smoke_ready_path(std::string_view value);

// The stop path, once it can be watched.
Result<std::filesystem::path> check_install_smoke_stop_path(std::string_view value);

// Creates the readiness record of this process at a checked path. The workspace URL may carry
// the runtime's token, so the file is its owner's alone; anything already there is refused.
Status write_installed_app_ready(const std::filesystem::path& ready_path, std::string_view workspace_url);

// Whether the harness has created the stop file: a regular file, links followed.
bool install_smoke_stop_requested(const std::filesystem::path& stop_path);

}  // namespace quenlark
