#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/folders.h"

namespace quenlark::platform {

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

std::optional<std::string> process_environment(std::string_view name);

// A folder only this user can enter, for files and sockets that other users must not touch.
Result<std::filesystem::path> private_runtime_folder(const EnvironmentLookup& environment = process_environment);

// The host's folders after the XDG base-directory rules, each with the application identifier
// appended where the host owns the folder. Relative XDG values are ignored, as the rules say.
Result<Folders> xdg_folders(std::string_view identifier,
                            const EnvironmentLookup& environment = process_environment);

}  // namespace quenlark::platform
