#pragma once

#include <filesystem>

#include "core/bytes.h"
#include "platform/process_shell.h"
#include "update/updater_failure.h"

namespace quenlark {

// The installer's file name inside its private directory.
inline constexpr const char* kInstallerFileName = "quenlark-installer";

// True for what this system can start as an installer: a program or an interpreter script.
bool has_installer_format(const Bytes& package);

// Writes the verified package, executable by this user alone, into a new private directory
// under `parent` and starts it there, detached from the host, without a shell. When it cannot be
// written or started, the directory is removed again. The package is `invalid_package_format`
// unless it has the installer's format; every other failure is `other`.
UpdaterResult<void> start_update_installer(platform::ProcessShell& processes, const std::filesystem::path& parent,
                                           const Bytes& package);

}  // namespace quenlark
