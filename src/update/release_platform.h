#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlark {

// The names this build runs under in a release document; nothing when the format has none for
// the system or the processor the host was built for.
std::optional<std::string_view> release_os_name();
std::optional<std::string_view> release_arch_name();

// The entries a release document is searched for, most specific first: "<os>-<arch>-<installer
// kind>", then "<os>-<arch>".
struct ReleasePlatformKeys {
  std::string primary;
  std::vector<std::string> fallbacks;
};
ReleasePlatformKeys release_platform_keys(std::string_view os, std::string_view arch, std::string_view installer_kind);

}  // namespace quenlark
