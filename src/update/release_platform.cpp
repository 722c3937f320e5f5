/*
 * Names this build's operating system and processor as the release document spells them, and
 * builds the keys to look up in that order.
 */
#include "update/release_platform.h"

namespace quenlark {

std::optional<std::string_view> release_os_name() {
#if defined(__linux__)
  return "linux";
#else
  return std::nullopt;
#endif
}

std::optional<std::string_view> release_arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return std::nullopt;
#endif
}

ReleasePlatformKeys release_platform_keys(std::string_view os, std::string_view arch, std::string_view installer_kind) {
  const std::string target = std::string(os) + "-" + std::string(arch);
  // Example: ("linux", "x86_64", "appimage") gives primary "linux-x86_64-appimage" with fallback
  // "linux-x86_64"; an empty kind gives primary "linux-x86_64" and no fallbacks.
  if (installer_kind.empty()) return {target, {}};
  return {target + "-" + std::string(installer_kind), {target}};
}

}  // namespace quenlark
