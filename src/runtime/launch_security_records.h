#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace quenlark {

inline constexpr std::string_view kSidecarPolicyContract = "quenlark.runtime-sidecar-policy.v1";
inline constexpr std::string_view kLaunchAttestationContract =
    "quenlark.runtime-launch-attestation.v1";

// The compiled-in statement of which runtime build may be launched.
struct RuntimeSidecarPolicy {
  std::string contract;
  bool emergency_disabled = false;
  std::uint64_t executable_bytes = 0;
  std::string executable_sha256;
  std::string runtime_id;
  std::string runtime_manifest_sha256;
  std::string runtime_version;
  std::uint64_t support_bytes = 0;
  std::uint64_t support_file_count = 0;
  std::string support_tree_sha256;
  std::string target_triple;
};

// The identity of one launch, handed to the runtime and echoed back by it.
struct RuntimeArtifactBinding {
  std::string runtime_id;
  std::string runtime_version;
  std::string target_triple;
  std::string executable_sha256;
  std::string runtime_manifest_sha256;
  std::string support_tree_sha256;
  std::string policy_hash;
  std::string launch_session_id;
  std::string launch_grant_ref;
};

// The runtime's evidence that it was started for this launch.
struct RuntimeLaunchAttestation {
  std::string contract;
  std::string launch_nonce;
  RuntimeArtifactBinding runtime_artifact_binding;
};

// Strict readers: every key exactly once (or an array of the fields in declaration order),
// every value of its field's JSON type. They check types only; callers judge the values. The
// error is the JSON layer's own description, never shown to anyone.
Result<RuntimeSidecarPolicy> read_runtime_sidecar_policy(std::string_view text);
Result<RuntimeArtifactBinding> read_runtime_artifact_binding(const json& value);
Result<RuntimeLaunchAttestation> read_runtime_launch_attestation(const json& value);

// Compact JSON, keys in declaration order, no white space.
std::string write_runtime_artifact_binding(const RuntimeArtifactBinding& binding);

// The policy text as it is compiled in: one member a line, CR LF line ends, keys in
// declaration order. The launch binds the hash of exactly these bytes.
std::string write_runtime_sidecar_policy(const RuntimeSidecarPolicy& policy);

// Field by field, byte for byte: no case folding, no trimming.
bool compare_runtime_artifact_bindings(const RuntimeArtifactBinding& left,
                                       const RuntimeArtifactBinding& right);

}  // namespace quenlark
