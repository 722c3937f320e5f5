#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quenlark {

// The installation's files in the application's roaming directory.
inline constexpr std::string_view installation_id_file_name = "installation-id";
inline constexpr std::string_view pending_installation_id_file_name = ".installation-id.pending";
inline constexpr std::string_view rejected_installation_id_file_name = "installation-id.invalid";

// Larger stored ids are refused unread and deleted instead of being moved aside.
inline constexpr std::size_t max_stored_installation_id_bytes = 256;

// "ins-" and 32 hexadecimal digits of either case, nothing around them.
bool is_valid_installation_id(std::string_view text);

// The stored id, repaired or created as needed. The caller holds the process's installation
// id lock. The error names the failing step, for tests; callers report only that the id is
// unavailable.
Result<std::string> load_installation_id(const std::filesystem::path& directory);

}  // namespace quenlark
