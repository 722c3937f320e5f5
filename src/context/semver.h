#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quenlark {

// A semantic version 2.0.0: MAJOR.MINOR.PATCH, optional pre-release and build identifiers.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;
};

Result<SemVer> parse_semver(std::string_view text);

// "0.2.0-preview.31" form: the core joined by points, then "-" pre-release, then "+" build.
std::string semver_text(const SemVer& version);

// Precedence: negative, zero or positive. Build metadata does not count; a pre-release ranks
// below its release; numeric identifiers compare as numbers and rank below alphanumeric ones.
int compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace quenlark
