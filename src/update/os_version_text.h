#pragma once

#include <optional>
#include <string>

namespace quenlark {

inline constexpr std::size_t max_os_version_text = 160;

// The operating-system text of the update requests, from what the system said about itself:
// white space cut at both ends, every character outside printable ASCII dropped, at most 160
// characters. Nothing usable gives "linux" and the build's processor name.
std::string os_version_text(const std::optional<std::string>& system_said);

}  // namespace quenlark
