#pragma once

#include "core/json.h"
#include "core/result.h"
#include "runtime/launch_plan.h"

namespace quenlark {

// Requires the runtime's attestation (JSON null when its ready line carried none) to echo the
// plan's nonce and binding exactly.
Status verify_launch_attestation(const json& attestation, const RuntimeLaunchPlan& plan);

}  // namespace quenlark
