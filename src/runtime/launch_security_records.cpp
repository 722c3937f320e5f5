/*
 * Reads and writes the launch records: the sidecar policy, the per-launch artifact binding and the
 * runtime's attestation. Each record has a key table whose order is both the field order of its
 * struct and the position of each value in the array form. The readers take an object with exactly
 * those keys, or an array of exactly that many values. They check only each value's JSON type and
 * stop at the first error. The writers emit the keys in the same table order.
 */
#include "runtime/launch_security_records.h"

#include <array>
#include <span>
#include <vector>

namespace quenlark {
namespace {

// Alphabetical, which is also the order of RuntimeSidecarPolicy's fields; the reader indexes this
// table by position, from 0 for contract to 10 for target_triple.
constexpr std::array<std::string_view, 11> kPolicyKeys = {
    "contract",         "emergency_disabled", "executable_bytes",   "executable_sha256",
    "runtime_id",       "runtime_manifest_sha256", "runtime_version", "support_bytes",
    "support_file_count", "support_tree_sha256", "target_triple"};

// Indexes 0 to 8 pair with the binding fields in both the reader and the writer; reordering this
// table changes the written text and which value the array form puts in each field.
constexpr std::array<std::string_view, 9> kBindingKeys = {
    "runtime_id",          "runtime_version", "target_triple",
    "executable_sha256",   "runtime_manifest_sha256", "support_tree_sha256",
    "policy_hash",         "launch_session_id", "launch_grant_ref"};

constexpr std::array<std::string_view, 3> kAttestationKeys = {"contract", "launch_nonce",
                                                              "runtime_artifact_binding"};

// The values of a record in declaration order. A record is an object with exactly its keys,
// or an array of exactly its values.
Result<std::vector<const json*>> record_values(const json& value,
                                               std::span<const std::string_view> keys) {
  std::vector<const json*> values;
  // Array form: only the count is checked here, and the values are taken by position without
  // names.
  if (value.is_array()) {
    if (value.size() != keys.size()) return fail("expected an array of " + std::to_string(keys.size()) + " values");
    for (const json& element : value) values.push_back(&element);
    return values;
  }
  if (!value.is_object()) return fail("expected an object or an array");
  // The count test before the lookups refuses extra members: the nine binding keys plus one more
  // make ten, which is refused before any key is sought.
  if (value.size() != keys.size()) return fail("expected exactly " + std::to_string(keys.size()) + " members");
  for (const std::string_view key : keys) {
    const json* member = find_member(value, key);
    if (member == nullptr) return fail("missing member `" + std::string(key) + "`");
    values.push_back(member);
  }
  return values;
}

Result<std::string> text_value(const json* value, std::string_view key) {
  if (auto text = as_text(*value)) return *text;
  return fail("`" + std::string(key) + "` must be a string");
}

Result<std::uint64_t> count_value(const json* value, std::string_view key) {
  if (auto count = as_u64(*value)) return *count;
  return fail("`" + std::string(key) + "` must be an unsigned integer");
}

Result<bool> switch_value(const json* value, std::string_view key) {
  if (auto flag = as_bool(*value)) return *flag;
  return fail("`" + std::string(key) + "` must be a boolean");
}

// Reads the texts of a record whose every field is a string, in declaration order.
template <std::size_t N>
Result<std::array<std::string, N>> all_texts(const json& value,
                                             const std::array<std::string_view, N>& keys) {
  auto values = record_values(value, keys);
  if (!values) return fail(values.error());
  std::array<std::string, N> texts;
  for (std::size_t index = 0; index < N; ++index) {
    auto text = text_value((*values)[index], keys[index]);
    if (!text) return fail(text.error());
    texts[index] = std::move(*text);
  }
  return texts;
}

// Writes a string as a compact JSON value, so the quotes and escapes come from the JSON layer.
std::string json_string(std::string_view text) { return to_compact_json(json(std::string(text))); }

}  // namespace

Result<RuntimeSidecarPolicy> read_runtime_sidecar_policy(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(parsed.error());
  auto values = record_values(*parsed, kPolicyKeys);
  if (!values) return fail(values.error());
  const auto& v = *values;

  RuntimeSidecarPolicy policy;
  // Status carries the first error and every later take is skipped, so the error names the lowest
  // failing index.
  Status status = ok();
  const auto take_text = [&](std::size_t index, std::string& field) {
    if (!status) return;
    auto read = text_value(v[index], kPolicyKeys[index]);
    if (read) field = std::move(*read); else status = fail(read.error());
  };
  const auto take_count = [&](std::size_t index, std::uint64_t& field) {
    if (!status) return;
    auto read = count_value(v[index], kPolicyKeys[index]);
    if (read) field = *read; else status = fail(read.error());
  };
  take_text(0, policy.contract);
  // The one boolean field has no take helper and is read inline under the same status rule.
  if (status) {
    auto flag = switch_value(v[1], kPolicyKeys[1]);
    if (flag) policy.emergency_disabled = *flag; else status = fail(flag.error());
  }
  take_count(2, policy.executable_bytes);
  take_text(3, policy.executable_sha256);
  take_text(4, policy.runtime_id);
  take_text(5, policy.runtime_manifest_sha256);
  take_text(6, policy.runtime_version);
  take_count(7, policy.support_bytes);
  take_count(8, policy.support_file_count);
  take_text(9, policy.support_tree_sha256);
  take_text(10, policy.target_triple);
  if (!status) return fail(status.error());
  return policy;
}

Result<RuntimeArtifactBinding> read_runtime_artifact_binding(const json& value) {
  auto texts = all_texts(value, kBindingKeys);
  if (!texts) return fail(texts.error());
  auto& t = *texts;
  return RuntimeArtifactBinding{
      .runtime_id = std::move(t[0]),
      .runtime_version = std::move(t[1]),
      .target_triple = std::move(t[2]),
      .executable_sha256 = std::move(t[3]),
      .runtime_manifest_sha256 = std::move(t[4]),
      .support_tree_sha256 = std::move(t[5]),
      .policy_hash = std::move(t[6]),
      .launch_session_id = std::move(t[7]),
      .launch_grant_ref = std::move(t[8]),
  };
}

Result<RuntimeLaunchAttestation> read_runtime_launch_attestation(const json& value) {
  auto values = record_values(value, kAttestationKeys);
  if (!values) return fail(values.error());
  auto contract = text_value((*values)[0], kAttestationKeys[0]);
  if (!contract) return fail(contract.error());
  auto nonce = text_value((*values)[1], kAttestationKeys[1]);
  if (!nonce) return fail(nonce.error());
  // The binding may itself be an object or an array.
  auto binding = read_runtime_artifact_binding(*(*values)[2]);
  if (!binding) return fail(binding.error());
  return RuntimeLaunchAttestation{std::move(*contract), std::move(*nonce), std::move(*binding)};
}

std::string write_runtime_artifact_binding(const RuntimeArtifactBinding& binding) {
  // Pointers in kBindingKeys order, so each key is written beside its own field's value.
  const std::array<const std::string*, 9> values = {
      &binding.runtime_id,          &binding.runtime_version,         &binding.target_triple,
      &binding.executable_sha256,   &binding.runtime_manifest_sha256, &binding.support_tree_sha256,
      &binding.policy_hash,         &binding.launch_session_id,       &binding.launch_grant_ref};
  // Example: a binding whose fields are all "a" gives {"runtime_id":"a","runtime_version":"a",...}
  // with no spaces.
  std::string text = "{";
  for (std::size_t index = 0; index < values.size(); ++index) {
    if (index > 0) text += ',';
    text += json_string(kBindingKeys[index]);
    text += ':';
    text += json_string(*values[index]);
  }
  text += '}';
  return text;
}

std::string write_runtime_sidecar_policy(const RuntimeSidecarPolicy& policy) {
  // Counts are written as bare decimals and the flag as a bare literal; every other field is
  // quoted.
  const std::array<std::string, 11> values = {
      json_string(policy.contract),
      policy.emergency_disabled ? "true" : "false",
      std::to_string(policy.executable_bytes),
      json_string(policy.executable_sha256),
      json_string(policy.runtime_id),
      json_string(policy.runtime_manifest_sha256),
      json_string(policy.runtime_version),
      std::to_string(policy.support_bytes),
      std::to_string(policy.support_file_count),
      json_string(policy.support_tree_sha256),
      json_string(policy.target_triple)};
  // Each line is two spaces, the key, a colon and a space, then the value; an executable_bytes of
  // 1024 gives   "executable_bytes": 1024, followed by CR LF.
  std::string text = "{\r\n";
  for (std::size_t index = 0; index < values.size(); ++index) {
    text += "  " + json_string(kPolicyKeys[index]) + ": " + values[index];
    // Only the last member goes without a comma.
    text += index + 1 < values.size() ? ",\r\n" : "\r\n";
  }
  text += "}\r\n";
  return text;
}

bool compare_runtime_artifact_bindings(const RuntimeArtifactBinding& left,
                                       const RuntimeArtifactBinding& right) {
  // All nine fields must be equal; the && chain stops at the first one that differs.
  return left.runtime_id == right.runtime_id && left.runtime_version == right.runtime_version &&
         left.target_triple == right.target_triple &&
         left.executable_sha256 == right.executable_sha256 &&
         left.runtime_manifest_sha256 == right.runtime_manifest_sha256 &&
         left.support_tree_sha256 == right.support_tree_sha256 &&
         left.policy_hash == right.policy_hash &&
         left.launch_session_id == right.launch_session_id &&
         left.launch_grant_ref == right.launch_grant_ref;
}

}  // namespace quenlark
