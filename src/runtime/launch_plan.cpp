/*
 * Builds a launch plan for the packaged runtime and checks it again later. prepare_runtime_launch
 * finds the files beside the host, loads the policy, opens the executable, and measures it
 * together with the manifest and support tree against the policy. It then derives the session and
 * grant ids from a fresh nonce, the three digests and the hash of the policy text. The open
 * descriptor moves into the plan only when every step has succeeded. verify_runtime_unchanged
 * measures again by path and requires the digests recorded in the binding.
 */
#include "runtime/launch_plan.h"

#include "core/bytes.h"
#include "core/digest.h"
#include "core/random.h"
#include "runtime/runtime_identity.h"
#include "runtime/sidecar_policy.h"

namespace quenlark {
namespace {

namespace fs = std::filesystem;

// Fixed layout under the base: the executable, one support root with an empty namespace, and the
// manifest inside its own directory.
RuntimeLaunchPlan locate_runtime(const fs::path& base) {
  RuntimeLaunchPlan plan;
  plan.executable_path = base / kRuntimeExecutableName;
  plan.support_roots = {RuntimeSupportRoot{"", base / kRuntimeSupportDirectoryName}};
  plan.manifest_path = base / kRuntimeManifestDirectoryName / kRuntimeManifestName;
  return plan;
}

// The plan keeps no policy, so it is parsed again from the text.
Result<RuntimeMeasurement> measure_plan(const RuntimeLaunchPlan& plan, std::string_view policy_text) {
  auto policy = load_sidecar_policy(policy_text);
  if (!policy) return fail(policy.error());
  return measure_packaged_runtime(plan.executable_path, plan.support_roots, plan.manifest_path,
                                  *policy);
}

}  // namespace

fs::path runtime_base_directory(const fs::path& executable_directory) {
  // A relative "deps" has no parent and is returned as it is; "/opt/q/deps" gives "/opt/q".
  if (executable_directory.filename() == "deps" && executable_directory.has_parent_path() &&
      executable_directory.parent_path() != executable_directory)
    return executable_directory.parent_path();
  return executable_directory;
}

std::string new_launch_nonce() { return new_prefixed_id("rln", 64); }

std::string sidecar_policy_hash(std::string_view policy_text) {
  return sha256_digest_text(sha256(policy_text));
}

LaunchIdentifiers launch_identifiers(std::string_view launch_nonce,
                                     const RuntimeMeasurement& measurement,
                                     std::string_view policy_hash) {
  Sha256Stream digest;
  digest.update(launch_nonce);
  digest.update(measurement.executable_sha256);
  digest.update(measurement.runtime_manifest_sha256);
  digest.update(measurement.support_tree_sha256);
  digest.update(policy_hash);
  // A SHA-256 gives 64 hex digits: the first 32 follow "rts-" and the last 32 follow "alg-". The
  // update order fixes the result, so both ids change with any input.
  const std::string digits = to_hex(digest.finish());
  return {"rts-" + digits.substr(0, 32), "alg-" + digits.substr(32)};
}

Result<RuntimeLaunchPlan> prepare_runtime_launch(const fs::path& host_executable) {
  return prepare_runtime_launch(host_executable, packaged_sidecar_policy_text());
}

Result<RuntimeLaunchPlan> prepare_runtime_launch(const fs::path& host_executable,
                                                 std::string_view policy_text) {
  if (host_executable.empty()) return fail("The native host executable path is unavailable.");
  if (!host_executable.has_parent_path())
    return fail("The native host executable directory is unavailable.");
  RuntimeLaunchPlan plan = locate_runtime(runtime_base_directory(host_executable.parent_path()));

  auto policy = load_sidecar_policy(policy_text);
  if (!policy) return fail(policy.error());
  // The executable is opened before measuring, so the digest is taken from the same file the
  // runtime will later be started from.
  auto executable = open_runtime_executable(plan.executable_path, *policy);
  if (!executable) return fail(executable.error());
  auto measurement =
      measure_packaged_runtime(*executable, plan.support_roots, plan.manifest_path, *policy);
  if (!measurement) return fail(measurement.error());
  // The descriptor is kept only after the measurement has passed; on any earlier failure it is
  // dropped with the local result.
  plan.executable_file = std::make_shared<const FileDescriptor>(std::move(*executable));

  // The hash covers the policy text's exact bytes, not the parsed values.
  const std::string policy_hash = sidecar_policy_hash(policy_text);
  plan.launch_nonce = new_launch_nonce();
  auto identifiers = launch_identifiers(plan.launch_nonce, *measurement, policy_hash);
  plan.binding = RuntimeArtifactBinding{
      .runtime_id = policy->runtime_id,
      .runtime_version = policy->runtime_version,
      .target_triple = policy->target_triple,
      .executable_sha256 = std::move(measurement->executable_sha256),
      .runtime_manifest_sha256 = std::move(measurement->runtime_manifest_sha256),
      .support_tree_sha256 = std::move(measurement->support_tree_sha256),
      .policy_hash = policy_hash,
      .launch_session_id = std::move(identifiers.launch_session_id),
      .launch_grant_ref = std::move(identifiers.launch_grant_ref),
  };
  return plan;
}

Status verify_runtime_unchanged(const RuntimeLaunchPlan& plan) {
  return verify_runtime_unchanged(plan, packaged_sidecar_policy_text());
}

Status verify_runtime_unchanged(const RuntimeLaunchPlan& plan, std::string_view policy_text) {
  auto measurement = measure_plan(plan, policy_text);
  if (!measurement) return fail(measurement.error());
  // Only the three digests are compared here; the policy checks inside the measurement fail first,
  // each with its own sentence.
  if (measurement->executable_sha256 != plan.binding.executable_sha256 ||
      measurement->runtime_manifest_sha256 != plan.binding.runtime_manifest_sha256 ||
      measurement->support_tree_sha256 != plan.binding.support_tree_sha256)
    return fail("The packaged runtime changed during launch.");
  return ok();
}

}  // namespace quenlark
