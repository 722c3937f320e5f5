// The launch-security records: the sidecar policy text, and the artifact binding and launch
// attestation that the runtime echoes. What the writers write the strict readers accept.
#include "core/json.h"
#include "fuzz_support.h"
#include "runtime/launch_security_records.h"
#include "runtime/sidecar_policy.h"

using namespace quenlark;

namespace {

// Written texts are compared rather than policy values, so the check needs only that a written
// policy reads and writes back to the same text. load_sidecar_policy is given the raw input just
// so that a crash in it shows up.
void check_policy(std::string_view text) {
  const auto policy = read_runtime_sidecar_policy(text);
  if (!policy) return;
  const std::string written = write_runtime_sidecar_policy(*policy);
  const auto again = read_runtime_sidecar_policy(written);
  fuzz::require(again.has_value(), "a written policy is accepted");
  fuzz::require(write_runtime_sidecar_policy(*again) == written, "a written policy reads back as itself");
  (void)load_sidecar_policy(text);
}

void check_echoed_records(std::string_view text) {
  // Only strict JSON reaches the record readers; any other text returns before they run.
  const auto value = parse_json_strict(text);
  if (!value) return;
  if (auto binding = read_runtime_artifact_binding(*value)) {
    const auto again = parse_json_strict(write_runtime_artifact_binding(*binding));
    fuzz::require(again.has_value(), "a written binding is JSON");
    const auto reread = read_runtime_artifact_binding(*again);
    fuzz::require(reread.has_value(), "a written binding is accepted");
    // Bindings are compared with compare_runtime_artifact_bindings rather than ==. The attestation
    // below is only read, so that a crash in it shows up.
    fuzz::require(compare_runtime_artifact_bindings(*binding, *reread), "a written binding reads back as itself");
  }
  (void)read_runtime_launch_attestation(*value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The same bytes go to both checks, once as policy text and once as echoed JSON.
  const auto text = fuzz::as_text(data, size);
  check_policy(text);
  check_echoed_records(text);
  return 0;
}
