/*
 * Checks how the host prepares and checks a runtime launch: a fresh nonce, identifiers derived
 * from it, the base directory beside the host, the compiled-in sidecar policy, and the plan that
 * `prepare_runtime_launch` builds by measuring the runtime files next to a host path. Each plan is
 * checked against the policy when it is made, again through `verify_runtime_unchanged`, and
 * against the runtime's echo through `verify_launch_attestation`. Tests that need altered files
 * copy the built runtime into a temporary tree and change one byte or one file there, so the build
 * output itself is never touched.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/digest.h"
#include "runtime/artifact_measurement.h"
#include "runtime/launch_attestation.h"
#include "runtime/launch_plan.h"
#include "runtime/runtime_identity.h"
#include "runtime/sidecar_policy.h"
#include "fake/temporary_tree.h"

namespace quenlark {
namespace {

namespace fs = std::filesystem;

// The executable, support tree and manifest are expected beside this path in the build directory,
// and every plan here is made relative to it.
const fs::path kHostExecutable = fs::path(QUENLARK_BINARY_DIR) / "quenlark-desktop";

// Mapping success to "(passed)" lets success and failure rows share one table and one string
// comparison.
std::string error_of(const Status& status) { return status ? "(passed)" : status.error(); }
template <class T>
std::string error_of(const Result<T>& result) { return result ? "(passed)" : result.error(); }

// Only the first match is replaced; a missing match fails the test but returns the text unchanged,
// so the case still runs.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The inputs are fixed, so the two identifiers are fixed too; pinning them catches any change to
// how `launch_identifiers` derives them. Each is a prefix followed by 32 lower-case hex
// characters.
TEST(LaunchIdentifiersTest, SplitTheLaunchDigestInTwo) {
  const std::string zero_digest = "sha256:" + std::string(64, '0');
  const auto ids = launch_identifiers("rln-" + std::string(64, '0'),
                                      {zero_digest, zero_digest, zero_digest}, zero_digest);
  EXPECT_EQ(ids.launch_session_id, "rts-6e8d0420a431e88b44bfe33436e3809f");
  EXPECT_EQ(ids.launch_grant_ref, "alg-f173fdf82d4ce235181c84a35b00b0c9");
}

// 68 characters are the 4 of "rln-" plus 64 hex; the search starts at index 4 so only the part
// after the prefix must be hex, and two calls must differ.
TEST(LaunchNonceTest, IsFreshPrefixedLowerHex) {
  const std::string nonce = new_launch_nonce();
  ASSERT_EQ(nonce.size(), 68u);
  EXPECT_TRUE(nonce.starts_with("rln-"));
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_NE(nonce, new_launch_nonce());
}

// Only a last component spelled exactly "deps" is dropped, and only once:
// "/opt/quenlark/deps/deps" gives "/opt/quenlark/deps". The case differs in "Deps", and a bare
// "deps" has no parent to step up to, so both are kept.
TEST(RuntimeBaseDirectoryTest, SkipsOneDirectoryNamedExactlyDeps) {
  const struct {
    const char* directory;
    const char* base;
  } cases[] = {
      {"/opt/quenlark", "/opt/quenlark"},
      {"/opt/quenlark/deps", "/opt/quenlark"},
      {"/opt/quenlark/Deps", "/opt/quenlark/Deps"},
      {"/opt/quenlark/deps/deps", "/opt/quenlark/deps"},
      {"deps", "deps"},
  };
  for (const auto& test : cases) EXPECT_EQ(runtime_base_directory(test.directory), test.base) << test.directory;
}

// Each search restarts two characters past the last CRLF, so a run such as "\r\n\r\n" counts as
// two lines. Writing back the loaded policy must reproduce the compiled text byte for byte.
TEST(SidecarPolicyTest, CompiledInPolicyIsThirteenCrLfLinesAndLoads) {
  const std::string_view text = packaged_sidecar_policy_text();
  EXPECT_TRUE(text.starts_with("{\r\n  \"contract\": \"quenlark.runtime-sidecar-policy.v1\",\r\n"));
  EXPECT_TRUE(text.ends_with("\"\r\n}\r\n"));
  std::size_t lines = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string_view::npos; at = text.find("\r\n", at + 2)) ++lines;
  EXPECT_EQ(lines, 13u);
  auto policy = load_sidecar_policy();
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_EQ(policy->target_triple, kRuntimeTargetTriple);
  EXPECT_EQ(write_runtime_sidecar_policy(*policy), text);
}

TEST(SidecarPolicyTest, DeniesEveryValueThisHostDoesNotAccept) {
  const std::string text(packaged_sidecar_policy_text());
  auto policy = *read_runtime_sidecar_policy(text);
  // Each case copies the packaged policy and changes one field, so the written text differs from
  // the packaged one in that value alone.
  const auto with = [&policy](const std::function<void(RuntimeSidecarPolicy&)>& change) {
    auto changed = policy;
    change(changed);
    return write_runtime_sidecar_policy(changed);
  };
  // One sentence covers every rejected value, so the error does not tell which field failed; only
  // text that does not parse gets its own sentence.
  const std::string denied = "The packaged runtime policy denied launch.";
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"switch on", with([](auto& p) { p.emergency_disabled = true; }), denied},
      {"other contract", with([](auto& p) { p.contract = "quenlark.runtime-sidecar-policy.v2"; }), denied},
      {"other runtime", with([](auto& p) { p.runtime_id = "quenlark-runtime2"; }), denied},
      {"other version", with([](auto& p) { p.runtime_version = "0.2.0-preview.30"; }), denied},
      {"Windows triple", with([](auto& p) { p.target_triple = "x86_64-pc-windows-msvc"; }), denied},
      {"upper-case digest", with([](auto& p) { p.support_tree_sha256 = "sha256:" + std::string(64, 'A'); }), denied},
      {"short digest", with([](auto& p) { p.executable_sha256.pop_back(); }), denied},
      {"no executable bytes", with([](auto& p) { p.executable_bytes = 0; }), denied},
      {"no support bytes", with([](auto& p) { p.support_bytes = 0; }), denied},
      {"no support files", with([](auto& p) { p.support_file_count = 0; }), denied},
      {"not a record", replaced(text, "\r\n}", ",\r\n}"), "The packaged runtime policy is invalid."},
  };
  // The "not a record" row puts a comma before the closing brace, so the text no longer parses at
  // all.
  for (const auto& test : cases) EXPECT_EQ(error_of(load_sidecar_policy(test.text)), test.error) << test.name;
}

// A plan made from the built host names the three runtime paths beside it, with a single support
// root whose name space is empty. Its policy hash is the digest of the compiled policy text, and
// its session id and grant ref are what `launch_identifiers` gives for the plan's nonce and three
// digests. A check made right away must pass.
TEST(PrepareRuntimeLaunchTest, AcceptsThePackagedRuntimeAsBuilt) {
  auto plan = prepare_runtime_launch(kHostExecutable);
  ASSERT_TRUE(plan) << plan.error();
  const fs::path base = kHostExecutable.parent_path();
  EXPECT_EQ(plan->executable_path, base / "quenlark-runtime");
  ASSERT_EQ(plan->support_roots.size(), 1u);
  EXPECT_EQ(plan->support_roots[0].name_space, "");
  EXPECT_EQ(plan->support_roots[0].path, base / "quenlark-runtime-lib");
  EXPECT_EQ(plan->manifest_path, base / "runtime" / "manifest.json");

  const auto& binding = plan->binding;
  EXPECT_EQ(binding.runtime_id, "quenlark-runtime");
  EXPECT_EQ(binding.runtime_version, "0.2.0-preview.31");
  EXPECT_EQ(binding.target_triple, kRuntimeTargetTriple);
  EXPECT_EQ(binding.policy_hash, sha256_digest_text(sha256(packaged_sidecar_policy_text())));
  const auto ids = launch_identifiers(plan->launch_nonce,
                                      {binding.executable_sha256, binding.runtime_manifest_sha256,
                                       binding.support_tree_sha256},
                                      binding.policy_hash);
  EXPECT_EQ(binding.launch_session_id, ids.launch_session_id);
  EXPECT_EQ(binding.launch_grant_ref, ids.launch_grant_ref);
  EXPECT_TRUE(verify_runtime_unchanged(*plan));
}

// Only the nonce and the two identifiers derived from it change between plans; once the first
// plan's identifiers are copied in, the bindings compare equal.
TEST(PrepareRuntimeLaunchTest, TwoPlansDifferOnlyInTheirLaunchIdentity) {
  auto first = prepare_runtime_launch(kHostExecutable);
  auto second = prepare_runtime_launch(kHostExecutable);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->launch_nonce, second->launch_nonce);
  EXPECT_NE(first->binding.launch_session_id, second->binding.launch_session_id);
  EXPECT_NE(first->binding.launch_grant_ref, second->binding.launch_grant_ref);
  auto same = second->binding;
  same.launch_session_id = first->binding.launch_session_id;
  same.launch_grant_ref = first->binding.launch_grant_ref;
  EXPECT_TRUE(compare_runtime_artifact_bindings(first->binding, same));
}

// An empty path fails first; a bare file name has an empty parent and fails on the directory.
TEST(PrepareRuntimeLaunchTest, NeedsTheHostsOwnPath) {
  EXPECT_EQ(error_of(prepare_runtime_launch("")), "The native host executable path is unavailable.");
  EXPECT_EQ(error_of(prepare_runtime_launch("quenlark-desktop")),
            "The native host executable directory is unavailable.");
}

// A copy of the packaged runtime beside a host in `deps`, so the copy can be changed.
struct CopiedRuntime {
  // The host path sits in `tree/deps`, so the base directory resolves to `tree`, where the copied
  // files are. No host file is created; only its path is used.
  CopiedRuntime() {
    const fs::path built = kHostExecutable.parent_path();
    fs::copy_file(built / "quenlark-runtime", tree / "quenlark-runtime");
    fs::copy(built / "quenlark-runtime-lib", tree / "quenlark-runtime-lib", fs::copy_options::recursive);
    fs::create_directories(tree / "runtime");
    fs::copy_file(built / "runtime/manifest.json", tree / "runtime/manifest.json");
  }
  fs::path host() const { return tree / "deps" / "quenlark-desktop"; }

  fake::TemporaryTree tree;
};

// Flips the lowest bit of the first byte in place, so the size stays the same and only a digest
// comparison can notice the change.
void change_one_byte(const fs::path& file) {
  std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
  char byte = 0;
  stream.seekg(0);
  stream.get(byte);
  stream.seekp(0);
  stream.put(static_cast<char>(byte ^ 0x01));
}

// The paths are relative to the build directory, so the same relative path names the matching file
// in each copy. More than three entries means the support tree added at least two files.
TEST(PrepareRuntimeLaunchTest, RefusesAnyChangedOrAddedFile) {
  std::vector<fs::path> changed_files = {"quenlark-runtime", "runtime/manifest.json"};
  for (const auto& item : fs::recursive_directory_iterator(kHostExecutable.parent_path() / "quenlark-runtime-lib"))
    if (item.is_regular_file())
      changed_files.push_back(fs::relative(item.path(), kHostExecutable.parent_path()));
  ASSERT_GT(changed_files.size(), 3u);

  {
    // An unchanged copy is accepted first, so the failures below come from the changed byte and
    // not from the copy's location.
    CopiedRuntime unchanged;
    EXPECT_TRUE(prepare_runtime_launch(unchanged.host())) << "an unchanged copy in deps";
  }
  // Each file gets a fresh copy, so exactly one file differs from the packaged runtime in each
  // run.
  for (const auto& file : changed_files) {
    CopiedRuntime copy;
    change_one_byte(copy.tree / file);
    EXPECT_EQ(error_of(prepare_runtime_launch(copy.host())),
              "The packaged runtime measurement did not match policy.") << file;
  }
  // An added empty file changes no measured bytes of existing files, yet it is refused with its
  // own sentence.
  CopiedRuntime added;
  added.tree.file("quenlark-runtime-lib/added.txt", "");
  EXPECT_EQ(error_of(prepare_runtime_launch(added.host())),
            "The packaged runtime support tree contains an extra entry.");
}

// The plan passes when it is made; the later change to the manifest is reported with the same
// sentence that `prepare_runtime_launch` uses for a mismatch.
TEST(PrepareRuntimeLaunchTest, ChangeAfterThePlanFailsWithTheMeasurementsOwnSentence) {
  CopiedRuntime copy;
  auto plan = prepare_runtime_launch(copy.host());
  ASSERT_TRUE(plan) << plan.error();
  change_one_byte(copy.tree / "runtime/manifest.json");
  EXPECT_EQ(error_of(verify_runtime_unchanged(*plan)),
            "The packaged runtime measurement did not match policy.");
}

// A policy that admits the runtime as it now lies in `copy`: the packaged policy with the copy's
// own support tree digest.
std::string policy_admitting(const CopiedRuntime& copy) {
  // The support tree is measured under the packaged policy's file count and byte count; if that
  // measurement fails, the test fails and the packaged policy is returned unchanged.
  auto policy = *read_runtime_sidecar_policy(packaged_sidecar_policy_text());
  auto support = measure_support_tree({{"", copy.tree / "quenlark-runtime-lib"}}, policy.support_file_count,
                                      policy.support_bytes);
  EXPECT_TRUE(support) << support.error();
  if (support) policy.support_tree_sha256 = support->support_tree_sha256;
  return write_runtime_sidecar_policy(policy);
}

TEST(PrepareRuntimeLaunchTest, RuntimeMovedAfterThePlanIsNotTheOneBound) {
  const fs::path built = kHostExecutable.parent_path();
  fs::path support_file;
  // The last regular file the walk finds is taken; which file it is does not matter, only that the
  // copy's version differs from the built one.
  for (const auto& item : fs::recursive_directory_iterator(built / "quenlark-runtime-lib"))
    if (item.is_regular_file()) support_file = fs::relative(item.path(), built);
  ASSERT_FALSE(support_file.empty());

  // The plan is bound to a runtime other than the packaged one, admitted by its own policy;
  // then the packaged bytes are put in its place, each of them as the packaged policy expects.
  CopiedRuntime copy;
  change_one_byte(copy.tree / support_file);
  // Passing policy text as the second argument binds the plan to the altered support tree instead
  // of the packaged one.
  auto plan = prepare_runtime_launch(copy.host(), policy_admitting(copy));
  ASSERT_TRUE(plan) << plan.error();
  // Copying the built file back makes the tree match the packaged policy again, which the next
  // line confirms.
  fs::copy_file(built / support_file, copy.tree / support_file, fs::copy_options::overwrite_existing);

  ASSERT_TRUE(prepare_runtime_launch(copy.host())) << "the tree now holds the packaged runtime";
  // The tree is acceptable to the packaged policy, but it no longer matches what this plan
  // measured, so the check against the plan reports a change during launch.
  EXPECT_EQ(error_of(verify_runtime_unchanged(*plan)), "The packaged runtime changed during launch.");
}

// Builds the attestation a runtime should return for this plan: the contract name, the plan's
// nonce, and its binding parsed back from its written form.
json echo_of(const RuntimeLaunchPlan& plan) {
  return json{{"contract", "quenlark.runtime-launch-attestation.v1"},
              {"launch_nonce", plan.launch_nonce},
              {"runtime_artifact_binding", json::parse(write_runtime_artifact_binding(plan.binding))}};
}

TEST(LaunchAttestationTest, AcceptsOnlyAnExactEchoOfThisLaunch) {
  auto earlier = prepare_runtime_launch(kHostExecutable);
  auto plan = prepare_runtime_launch(kHostExecutable);
  ASSERT_TRUE(earlier && plan);
  const auto with = [&](const std::function<void(json&)>& change) {
    json value = echo_of(*plan);
    change(value);
    return value;
  };
  // Well-formed echoes with the wrong values get the mismatch sentence; a null value or an unknown
  // member gets the invalid one.
  const std::string mismatch = "The runtime launch attestation did not match host authority.";
  const std::string invalid = "The runtime launch attestation is invalid.";
  const struct {
    const char* name;
    json value;
    std::string error;
  } cases[] = {
      {"exact echo", echo_of(*plan), "(passed)"},
      {"stale grant ref", with([&](json& v) { v["runtime_artifact_binding"]["launch_grant_ref"] = earlier->binding.launch_grant_ref; }), mismatch},
      {"earlier launch", echo_of(*earlier), mismatch},
      {"another contract", with([](json& v) { v["contract"] = "quenlark.runtime-sidecar-policy.v1"; }), mismatch},
      {"upper-case digest", with([&](json& v) {
         std::string digest = plan->binding.policy_hash;
         // The cast to unsigned char keeps `std::toupper` defined for every byte value; the
         // upper-cased digest must be refused, so digests are compared exactly and not without
         // regard to case.
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         v["runtime_artifact_binding"]["policy_hash"] = digest;
       }), mismatch},
      {"no attestation", json(nullptr), invalid},
      {"extra member", with([](json& v) { v["extra"] = true; }), invalid},
  };
  // Each row is reported by its name, so a failure points at the case that broke.
  for (const auto& test : cases)
    EXPECT_EQ(error_of(verify_launch_attestation(test.value, *plan)), test.error) << test.name;
}

}  // namespace
}  // namespace quenlark
