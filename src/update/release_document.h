#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "context/semver.h"
#include "update/release_platform.h"
#include "update/updater_failure.h"

namespace quenlark {

// A release document is larger than this only by mistake or malice.
inline constexpr std::size_t max_release_document_bytes = 1 << 20;

// What the update service answers at an endpoint: a JSON object
//
//   {
//     "version": "0.2.1",                      semantic version of the release
//     "notes": "What changed." | null,         optional
//     "platforms": {
//       "linux-x86_64": {                      "<os>-<arch>", or "<os>-<arch>-<installer kind>"
//         "url": "https://.../package",         where the package is, https only
//         "signature": "dW50cnVzdGVk..."        base64 of the package's minisign signature file
//       }
//     }
//   }
//
// Other keys are ignored, so the service may add to the format. An answer of status 204 means
// that no release is offered.
struct ReleasePackage {
  std::string url;
  std::string signature;
};

struct ReleaseDocument {
  std::string version_text;
  SemVer version;
  std::optional<std::string> notes;
  std::map<std::string, ReleasePackage, std::less<>> platforms;
};

// `release_document_unreadable` for anything but the form above, `version_unreadable` for a
// version that is not a semantic version.
UpdaterResult<ReleaseDocument> parse_release_document(std::string_view body);

// The package for this platform: the most specific entry the document has. The package URL is
// checked here, so a release that could never be downloaded is refused before it is offered.
UpdaterResult<ReleasePackage> select_release_package(const ReleaseDocument& document, const ReleasePlatformKeys& keys);

}  // namespace quenlark
