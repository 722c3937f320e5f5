#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "runtime/artifact_measurement.h"
#include "runtime/launch_security_records.h"

namespace quenlark {

// One launch attempt: where the runtime's files are and the identity the runtime must echo.
// It keeps neither the policy nor the measurement; the binding carries what later steps compare.
struct RuntimeLaunchPlan {
  std::filesystem::path executable_path;
  // The executable as it was measured, still open: the runtime is started from this descriptor,
  // so what runs is what was measured even if the path names another file by then.
  std::shared_ptr<const FileDescriptor> executable_file;
  std::vector<RuntimeSupportRoot> support_roots;
  std::filesystem::path manifest_path;
  std::string launch_nonce;
  RuntimeArtifactBinding binding;
};

struct LaunchIdentifiers {
  std::string launch_session_id;
  std::string launch_grant_ref;
};

// The directory that holds the runtime: the host's own directory, or its parent when the host
// runs from a directory named exactly "deps".
std::filesystem::path runtime_base_directory(const std::filesystem::path& executable_directory);

// "rln-" and 64 random lower-case hexadecimal digits, new for every plan.
std::string new_launch_nonce();

// "sha256:" and the digest of the policy text exactly as compiled in.
std::string sidecar_policy_hash(std::string_view policy_text);

// The two halves of the digest over the nonce, the three measured digests and the policy hash.
LaunchIdentifiers launch_identifiers(std::string_view launch_nonce,
                                     const RuntimeMeasurement& measurement,
                                     std::string_view policy_hash);

// Locates the runtime beside `host_executable`, loads the compiled-in policy, measures the
// runtime against it and binds the attempt to a fresh nonce. An empty path means the host's
// own path could not be had.
Result<RuntimeLaunchPlan> prepare_runtime_launch(const std::filesystem::path& host_executable);
Result<RuntimeLaunchPlan> prepare_runtime_launch(const std::filesystem::path& host_executable,
                                                 std::string_view policy_text);

// Measures the runtime again and requires the digests the plan was bound to.
Status verify_runtime_unchanged(const RuntimeLaunchPlan& plan);
Status verify_runtime_unchanged(const RuntimeLaunchPlan& plan, std::string_view policy_text);

}  // namespace quenlark
