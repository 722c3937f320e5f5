#pragma once

#include <optional>
#include <string>

namespace quenlark::platform {

// The running system's own description: its name, kernel release, kernel version and machine,
// separated by single spaces ("Linux 6.1.0-18-amd64 #1 SMP ... x86_64"); nothing when the system
// will not say.
std::optional<std::string> system_version_text();

}  // namespace quenlark::platform
