/*
 * Checks the runtime's launch attestation against the plan it was started from.
 */
#include "runtime/launch_attestation.h"

namespace quenlark {

Status verify_launch_attestation(const json& attestation, const RuntimeLaunchPlan& plan) {
  auto read = read_runtime_launch_attestation(attestation);
  if (!read) return fail("The runtime launch attestation is invalid.");
  // The contract, the nonce and all nine binding fields must match exactly; every mismatch gives
  // the same sentence.
  if (read->contract != kLaunchAttestationContract || read->launch_nonce != plan.launch_nonce ||
      !compare_runtime_artifact_bindings(read->runtime_artifact_binding, plan.binding))
    return fail("The runtime launch attestation did not match host authority.");
  return ok();
}

}  // namespace quenlark
