// The update service's release document: whatever it answers, reading it and choosing this
// platform's package give a value or the updater's failure, and an accepted version is one.
#include "context/semver.h"
#include "fuzz_support.h"
#include "update/release_document.h"

using namespace quenlark;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto document = parse_release_document(fuzz::as_text(data, size));
  if (!document) return 0;
  const auto version = parse_semver(document->version_text);
  fuzz::require(version.has_value(), "an accepted release names a semantic version");
  fuzz::require(compare_precedence(*version, document->version) == 0, "the version read is the one named");
  for (const auto& [key, package] : document->platforms) {
    const ReleasePlatformKeys keys{.primary = key, .fallbacks = {}};
    (void)select_release_package(*document, keys);
  }
  return 0;
}
