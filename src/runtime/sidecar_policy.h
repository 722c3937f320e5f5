#pragma once

#include <string_view>

#include "core/result.h"
#include "runtime/launch_security_records.h"

namespace quenlark {

// The policy text that the build measured from the packaged runtime, byte for byte as compiled
// into the host. Nothing at run time can replace it.
std::string_view packaged_sidecar_policy_text();

// Reads the compiled-in policy and requires the values this host accepts.
Result<RuntimeSidecarPolicy> load_sidecar_policy();

// The same rules for a given policy text; the host itself only ever passes the compiled-in one.
Result<RuntimeSidecarPolicy> load_sidecar_policy(std::string_view policy_text);

}  // namespace quenlark
