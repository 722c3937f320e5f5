/*
 * Checks the writers, readers and comparison for the runtime sidecar policy, the launch
 * attestation and the runtime artifact binding against fixed sample records. Each reader gets one
 * valid record and variants that each differ in a single respect, and it must return a value for
 * exactly the valid ones. The writers are held to byte-exact expected text. The attestation
 * samples are built by parsing the binding writer's output, so the attestation reader cases depend
 * on that writer producing parseable JSON. Reading accepts an upper-case digest, but the binding
 * comparison treats any difference in any field, letter case included, as a mismatch.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "runtime/launch_security_records.h"

namespace quenlark {
namespace {

// Each digest is the "sha256:" prefix followed by 64 repeated hex characters, the length of a
// hex-encoded SHA-256 value; the two distinct fills let a case tell the digest fields apart.
const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');

// C++ designated initializers must follow member declaration order, so the keys here appear in the
// order the struct declares them, which is also the order the writer must emit in kPolicyText.
RuntimeSidecarPolicy sample_policy() {
  return RuntimeSidecarPolicy{
      .contract = "quenlark.runtime-sidecar-policy.v1",
      .emergency_disabled = false,
      .executable_bytes = 40,
      .executable_sha256 = kDigestA,
      .runtime_id = "quenlark-runtime",
      .runtime_manifest_sha256 = kDigestB,
      .runtime_version = "0.2.0-preview.31",
      .support_bytes = 7,
      .support_file_count = 2,
      .support_tree_sha256 = kDigestA,
      .target_triple = "x86_64-unknown-linux-gnu",
  };
}

// Expected writer output: the opening brace, one line for each of the eleven fields and the
// closing brace make thirteen lines, each ended by CRLF. Members are indented by two spaces, have
// a space after each colon and have no comma after the last member.
const std::string kPolicyText =
    "{\r\n"
    "  \"contract\": \"quenlark.runtime-sidecar-policy.v1\",\r\n"
    "  \"emergency_disabled\": false,\r\n"
    "  \"executable_bytes\": 40,\r\n"
    "  \"executable_sha256\": \"" + kDigestA + "\",\r\n"
    "  \"runtime_id\": \"quenlark-runtime\",\r\n"
    "  \"runtime_manifest_sha256\": \"" + kDigestB + "\",\r\n"
    "  \"runtime_version\": \"0.2.0-preview.31\",\r\n"
    "  \"support_bytes\": 7,\r\n"
    "  \"support_file_count\": 2,\r\n"
    "  \"support_tree_sha256\": \"" + kDigestA + "\",\r\n"
    "  \"target_triple\": \"x86_64-unknown-linux-gnu\"\r\n"
    "}\r\n";

// Replaces only the first occurrence of from. The EXPECT_NE flags a pattern that is absent,
// because such a case would otherwise quietly test the unchanged valid text; in that case the text
// is returned as it was.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The same eleven values without keys, in the field declaration order, which the reader must map
// by position.
const std::string kPolicyArray =
    "[\"quenlark.runtime-sidecar-policy.v1\", false, 40, \"" + kDigestA +
    "\", \"quenlark-runtime\", \"" + kDigestB + "\", \"0.2.0-preview.31\", 7, 2, \"" + kDigestA +
    "\", \"x86_64-unknown-linux-gnu\"]";

// Nine fields in declaration order; the binding writer test expects its JSON members in exactly
// this order.
RuntimeArtifactBinding sample_binding() {
  return RuntimeArtifactBinding{
      .runtime_id = "quenlark-runtime",
      .runtime_version = "0.2.0-preview.31",
      .target_triple = "x86_64-unknown-linux-gnu",
      .executable_sha256 = kDigestA,
      .runtime_manifest_sha256 = kDigestB,
      .support_tree_sha256 = kDigestA,
      .policy_hash = kDigestB,
      .launch_session_id = "rts-" + std::string(32, '1'),
      .launch_grant_ref = "alg-" + std::string(32, '2'),
  };
}

TEST(SidecarPolicyWriterTest, WritesThirteenCrLfLinesInDeclarationOrder) {
  EXPECT_EQ(write_runtime_sidecar_policy(sample_policy()), kPolicyText);
}

// One reader case: name labels a failed expectation, and reads says whether
// read_runtime_sidecar_policy must return a value.
struct PolicyCase {
  const char* name;
  std::string text;
  bool reads;
};

TEST(SidecarPolicyReaderTest, ReadsOnlyTheExactRecord) {
  const std::string last_member = "\"target_triple\": \"x86_64-unknown-linux-gnu\"";
  // Accepted: any key order (made by deleting the contract line and reattaching contract after the
  // last member), trailing white space, the switch set to true and the positional array. Refused:
  // unknown, repeated or missing keys; numbers that are quoted, negative, fractional, written with
  // an exponent or equal to 18446744073709551616, which is 2^64, one past the largest unsigned
  // 64-bit value; a boolean or text of the wrong type; a trailing comma or character; arrays of
  // ten or twelve values; a bare string; null.
  const PolicyCase cases[] = {
      {"object form", kPolicyText, true},
      {"switch on still reads", replaced(kPolicyText, "false", "true"), true},
      {"keys in another order",
       replaced(replaced(kPolicyText, "  \"contract\": \"quenlark.runtime-sidecar-policy.v1\",\r\n", ""),
                last_member, last_member + ", \"contract\": \"quenlark.runtime-sidecar-policy.v1\""),
       true},
      {"white space after the value", kPolicyText + " \t\r\n", true},
      {"array of eleven values", kPolicyArray, true},
      {"extra key", replaced(kPolicyText, "\"support_bytes\": 7,", "\"support_bytes\": 7, \"x\": 1,"), false},
      {"key given twice", replaced(kPolicyText, "\"support_bytes\": 7,", "\"support_bytes\": 7, \"support_bytes\": 7,"), false},
      {"key left out", replaced(kPolicyText, "\"support_bytes\": 7,\r\n", ""), false},
      {"quoted number", replaced(kPolicyText, "\"executable_bytes\": 40", "\"executable_bytes\": \"40\""), false},
      {"negative number", replaced(kPolicyText, "\"executable_bytes\": 40", "\"executable_bytes\": -40"), false},
      {"fraction", replaced(kPolicyText, "\"executable_bytes\": 40", "\"executable_bytes\": 40.0"), false},
      {"exponent", replaced(kPolicyText, "\"executable_bytes\": 40", "\"executable_bytes\": 4e1"), false},
      {"count beyond 64 bits", replaced(kPolicyText, "\"executable_bytes\": 40", "\"executable_bytes\": 18446744073709551616"), false},
      {"switch as text", replaced(kPolicyText, "false", "\"false\""), false},
      {"number as text field", replaced(kPolicyText, "\"quenlark-runtime\"", "7"), false},
      {"comma after the last member", replaced(kPolicyText, last_member, last_member + ","), false},
      {"trailing character", kPolicyText + "x", false},
      {"ten values", replaced(kPolicyArray, ", \"x86_64-unknown-linux-gnu\"", ""), false},
      {"twelve values", replaced(kPolicyArray, "]", ", 1]"), false},
      {"a bare string", "\"policy\"", false},
      {"null", "null", false},
  };
  // EXPECT rather than ASSERT lets every case run, and the streamed name shows which one
  // disagreed.
  for (const auto& test : cases) {
    auto policy = read_runtime_sidecar_policy(test.text);
    EXPECT_EQ(policy.has_value(), test.reads) << test.name;
  }
}

// The writer emits every field, so equal written texts mean the array form filled each field the
// same way as the object form. The two spot checks then confirm that the values landed in the
// right fields.
TEST(SidecarPolicyReaderTest, ArrayFormReadsLikeTheObjectForm) {
  auto from_object = read_runtime_sidecar_policy(kPolicyText);
  auto from_array = read_runtime_sidecar_policy(kPolicyArray);
  ASSERT_TRUE(from_object && from_array);
  EXPECT_EQ(write_runtime_sidecar_policy(*from_array), write_runtime_sidecar_policy(*from_object));
  EXPECT_EQ(from_object->support_file_count, 2u);
  EXPECT_EQ(from_object->runtime_manifest_sha256, kDigestB);
}

// Round-trips the sample binding through its writer and the JSON parser, so the attestation cases
// read exactly what write_runtime_artifact_binding produces.
json binding_object() {
  return json::parse(write_runtime_artifact_binding(sample_binding()));
}

// The valid attestation has exactly three members: the contract, a nonce made of a prefix and 64
// zeros, and the nested binding object.
json attestation_object() {
  return json{{"contract", "quenlark.runtime-launch-attestation.v1"},
              {"launch_nonce", "rln-" + std::string(64, '0')},
              {"runtime_artifact_binding", binding_object()}};
}

TEST(LaunchAttestationReaderTest, ReadsOnlyTheExactRecord) {
  json binding_array = json::array();
  // Collects the binding's nine values in declaration order to build the positional form, whose
  // outer array holds the contract, the nonce and this binding array.
  for (const char* key : {"runtime_id", "runtime_version", "target_triple", "executable_sha256",
                          "runtime_manifest_sha256", "support_tree_sha256", "policy_hash",
                          "launch_session_id", "launch_grant_ref"})
    binding_array.push_back(binding_object()[key]);
  const json array_form = json::array(
      {"quenlark.runtime-launch-attestation.v1", "rln-" + std::string(64, '0'), binding_array});

  // Starts each case from a fresh valid attestation and applies one change, so every refused case
  // differs from the accepted object in that change alone.
  const auto with = [](const std::function<void(json&)>& change) {
    json value = attestation_object();
    change(value);
    return value;
  };
  // The binding must hold exactly its nine string values, as an object or a nine-element array,
  // and the attestation must hold exactly its three members. A top-level null, string, number or
  // boolean is refused. An upper-case digest still reads, so the reader does not require
  // lower-case hex.
  const struct {
    const char* name;
    json value;
    bool reads;
  } cases[] = {
      {"object form", attestation_object(), true},
      {"array form with a binding array", array_form, true},
      {"upper-case digest reads", with([](json& v) { v["runtime_artifact_binding"]["policy_hash"] = "sha256:" + std::string(64, 'A'); }), true},
      {"fourth member", with([](json& v) { v["extra"] = 1; }), false},
      {"missing nonce", with([](json& v) { v.erase("launch_nonce"); }), false},
      {"binding without grant ref", with([](json& v) { v["runtime_artifact_binding"].erase("launch_grant_ref"); }), false},
      {"binding with a tenth member", with([](json& v) { v["runtime_artifact_binding"]["x"] = "y"; }), false},
      {"binding value not a string", with([](json& v) { v["runtime_artifact_binding"]["runtime_id"] = 1; }), false},
      {"contract not a string", with([](json& v) { v["contract"] = json::array(); }), false},
      {"binding array of eight", json::array({"c", "n", json(std::vector<std::string>(8, "x"))}), false},
      {"array of two", json::array({"c", "n"}), false},
      {"null", json(nullptr), false},
      {"string", json("attestation"), false},
      {"number", json(3), false},
      {"boolean", json(true), false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(read_runtime_launch_attestation(test.value).has_value(), test.reads) << test.name;
  }
}

TEST(ArtifactBindingWriterTest, WritesCompactJsonInDeclarationOrder) {
  // Compact form: no white space between tokens, and members in the struct's declaration order as
  // written in sample_binding.
  EXPECT_EQ(write_runtime_artifact_binding(sample_binding()),
            "{\"runtime_id\":\"quenlark-runtime\",\"runtime_version\":\"0.2.0-preview.31\","
            "\"target_triple\":\"x86_64-unknown-linux-gnu\",\"executable_sha256\":\"" + kDigestA +
            "\",\"runtime_manifest_sha256\":\"" + kDigestB + "\",\"support_tree_sha256\":\"" +
            kDigestA + "\",\"policy_hash\":\"" + kDigestB + "\",\"launch_session_id\":\"rts-" +
            std::string(32, '1') + "\",\"launch_grant_ref\":\"alg-" + std::string(32, '2') + "\"}");
}

TEST(ArtifactBindingWriterTest, EscapesTextsByTheJsonRules) {
  auto binding = sample_binding();
  // A quote, a backslash and a newline must each come out as a backslash escape in the written
  // text and read back unchanged.
  binding.runtime_id = "a\"b\\c\n";
  const std::string text = write_runtime_artifact_binding(binding);
  EXPECT_TRUE(text.starts_with("{\"runtime_id\":\"a\\\"b\\\\c\\n\",")) << text;
  auto read = read_runtime_artifact_binding(json::parse(text));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->runtime_id, binding.runtime_id);
}

TEST(ArtifactBindingComparisonTest, IsExactInEveryField) {
  // Comparison is exact: only bindings that are identical in every field match.
  EXPECT_TRUE(compare_runtime_artifact_bindings(sample_binding(), sample_binding()));
  auto upper = sample_binding();
  // Turns only the last digest character upper case. The attestation reader would accept such a
  // digest, yet the comparison reports a mismatch.
  upper.executable_sha256.back() = 'A';
  EXPECT_FALSE(compare_runtime_artifact_bindings(sample_binding(), upper));
  auto padded = sample_binding();
  // A trailing space is not trimmed before comparing.
  padded.launch_grant_ref += " ";
  EXPECT_FALSE(compare_runtime_artifact_bindings(sample_binding(), padded));
  auto other_session = sample_binding();
  // Same prefix and length with different digits is still a mismatch.
  other_session.launch_session_id = "rts-" + std::string(32, '3');
  EXPECT_FALSE(compare_runtime_artifact_bindings(sample_binding(), other_session));
}

}  // namespace
}  // namespace quenlark
