/*
 * Checks the runtime policy compiled into the host: parsing it, then requiring it to match this
 * host's runtime identity and to be well formed before launch may go on.
 */
#include "runtime/sidecar_policy.h"

#include "runtime/artifact_measurement.h"
#include "runtime/runtime_identity.h"

namespace quenlark {
namespace {

// Every check must pass: the identity fields must match exactly, the policy must not be
// emergency-disabled, all three digests must be valid, and each size or count must be nonzero.
bool accepts(const RuntimeSidecarPolicy& policy) {
  return policy.contract == kSidecarPolicyContract && policy.runtime_id == kRuntimeId &&
         policy.runtime_version == kRuntimeVersion &&
         policy.target_triple == kRuntimeTargetTriple && !policy.emergency_disabled &&
         validate_sha256_digest(policy.executable_sha256) &&
         validate_sha256_digest(policy.runtime_manifest_sha256) &&
         validate_sha256_digest(policy.support_tree_sha256) && policy.executable_bytes != 0 &&
         policy.support_bytes != 0 && policy.support_file_count != 0;
}

}  // namespace

Result<RuntimeSidecarPolicy> load_sidecar_policy() {
  return load_sidecar_policy(packaged_sidecar_policy_text());
}

// Parse failure and refusal return different messages, so a log shows which of the two stopped the
// launch.
Result<RuntimeSidecarPolicy> load_sidecar_policy(std::string_view policy_text) {
  auto policy = read_runtime_sidecar_policy(policy_text);
  if (!policy) return fail("The packaged runtime policy is invalid.");
  if (!accepts(*policy)) return fail("The packaged runtime policy denied launch.");
  return policy;
}

}  // namespace quenlark
