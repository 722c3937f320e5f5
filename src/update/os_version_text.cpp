/*
 * Builds the operating-system text from what the system reported, keeping only printable ASCII up
 * to the limit and falling back to the build's platform names.
 */
#include "update/os_version_text.h"

#include "core/unicode_text.h"
#include "core/white_space.h"
#include "update/release_platform.h"

namespace quenlark {
namespace {

std::string fallback_text() {
  return std::string(release_os_name().value_or("linux")) + " " + std::string(release_arch_name().value_or("unknown"));
}

}  // namespace

std::string os_version_text(const std::optional<std::string>& system_said) {
  if (!system_said || !is_valid_utf8(*system_said)) return fallback_text();
  std::string text;
  for (const char c : trim_white_space(*system_said)) {
    // Bytes of non-ASCII characters are dropped whether char is signed (negative, below 0x20) or
    // unsigned (above 0x7E).
    if (c < 0x20 || c > 0x7E) continue;
    text.push_back(c);
    if (text.size() == max_os_version_text) break;
  }
  return text.empty() ? fallback_text() : text;
}

}  // namespace quenlark
