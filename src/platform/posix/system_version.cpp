/*
 * Joins uname's system name, release, version and machine with spaces, or gives nothing when uname
 * fails.
 */
#include "platform/system_version.h"

#include <sys/utsname.h>

namespace quenlark::platform {

std::optional<std::string> system_version_text() {
  struct utsname names {};
  if (::uname(&names) != 0) return std::nullopt;
  return std::string(names.sysname) + " " + names.release + " " + names.version + " " + names.machine;
}

}  // namespace quenlark::platform
