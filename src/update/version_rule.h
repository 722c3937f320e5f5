#pragma once

#include "context/semver.h"

namespace quenlark {

// The full order of semantic versions: precedence first (major, minor, patch, then the
// pre-release part), then build metadata as the last tie-break, so no two different version
// texts are equal. Negative, zero or positive.
int compare_release_versions(const SemVer& a, const SemVer& b);

// The client offers a release only when its version is strictly greater than the running one.
bool is_newer_release(const SemVer& offered, const SemVer& running);

}  // namespace quenlark
