/*
 * Checks the renderer recovery snapshot at three stages. validate_renderer_snapshot judges the
 * limits and key forms of a snapshot that is already built. read_renderer_snapshot turns JSON, in
 * object or positional form, into the struct and reports shape errors with exact messages. to_json
 * writes the struct back. The helpers build snapshots under the current contract, and keys whose
 * parts have chosen byte lengths, so each boundary case sits exactly on a limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/renderer_snapshot.h"

namespace quenlark {
namespace {

// The one non-draft session key the cases accept; "quenlark.settings.sections", one letter longer,
// is refused. Its 25 bytes also count toward the total limit.
const std::string settings_key = "quenlark.settings.section";

// Builds multi-byte text of a known character count: repeat("é", 3) is 3 characters in 6 bytes.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t index = 0; index < times; ++index) text += unit;
  return text;
}

// "<scope>-prompt-draft:<name>-v1" with a scope and a name of the given byte lengths.
std::string draft_key(std::size_t scope_bytes, std::size_t name_bytes) {
  // The fixed parts add 17 bytes ("-prompt-draft:" is 14, "-v1" is 3), so draft_key(64, 79) is 64
  // + 14 + 79 + 3 = 160 bytes long.
  return std::string(scope_bytes, 's') + "-prompt-draft:" + std::string(name_bytes, 'n') + "-v1";
}

// Always stamps renderer_snapshot_contract, so only the two contract cases below vary it; the
// session defaults to empty.
RendererRecoverySnapshot snapshot_of(std::string path, std::vector<RendererRecoveryEntry> session = {}) {
  return {std::string(renderer_snapshot_contract), std::move(path), std::move(session)};
}

// One validator case; name labels the expectation that fails.
struct SnapshotCase {
  const char* name;
  RendererRecoverySnapshot snapshot;
  bool valid;
};

// The two-byte cases show that limits count characters, not bytes: "/" plus 511 "é" is 512
// characters in 1023 bytes and passes, while 513 one-byte characters fail.
TEST(RendererSnapshotTest, LimitsAndFormsAreCheckedInCharacters) {
  // One character stored as two UTF-8 bytes.
  const std::string two_byte = "\xC3\xA9";  // é
  // The limits are: path at most 512 characters; at most four entries; a value at most 8192
  // characters; keys plus values at most 16384 (25 + 8192 + 25 + 8142 = 16384 passes, one more
  // fails). A draft key may be at most 160 long, with a scope of at most 64 and a name of at most
  // 80. Duplicate keys are accepted.
  const std::vector<SnapshotCase> cases{
      {"root path", snapshot_of("/"), true},
      {"empty path", snapshot_of(""), false},
      {"relative path", snapshot_of("settings"), false},
      {"path of 512", snapshot_of("/" + std::string(511, 'p')), true},
      {"path of 513", snapshot_of("/" + std::string(512, 'p')), false},
      {"path of 512 two-byte characters", snapshot_of("/" + repeat(two_byte, 511)), true},
      {"path with a fragment", snapshot_of("/a#b"), false},
      {"path with a query", snapshot_of("/a?b"), false},
      {"path with a backslash", snapshot_of("/a\\b"), false},
      {"path with NUL", snapshot_of(std::string("/a\0b", 4)), false},
      {"other contract", {"quenlark.renderer-recovery.v2", "/", {}}, false},
      {"no contract", {"", "/", {}}, false},
      {"four entries", snapshot_of("/", std::vector<RendererRecoveryEntry>(4, {settings_key, "x"})), true},
      {"five entries", snapshot_of("/", std::vector<RendererRecoveryEntry>(5, {settings_key, "x"})), false},
      {"value of 8192", snapshot_of("/", {{settings_key, std::string(8192, 'v')}}), true},
      {"value of 8193", snapshot_of("/", {{settings_key, std::string(8193, 'v')}}), false},
      {"value of 8192 two-byte characters", snapshot_of("/", {{settings_key, repeat(two_byte, 8192)}}), true},
      {"empty value", snapshot_of("/", {{settings_key, ""}}), true},
      {"total of 16384",
       snapshot_of("/", {{settings_key, std::string(8192, 'v')}, {settings_key, std::string(8142, 'v')}}), true},
      {"total of 16385",
       snapshot_of("/", {{settings_key, std::string(8192, 'v')}, {settings_key, std::string(8143, 'v')}}), false},
      {"64-byte scope, 79-byte name (160)", snapshot_of("/", {{draft_key(64, 79), ""}}), true},
      {"63-byte scope, 80-byte name (160)", snapshot_of("/", {{draft_key(63, 80), ""}}), true},
      {"64-byte scope, 80-byte name (161)", snapshot_of("/", {{draft_key(64, 80), ""}}), false},
      {"65-byte scope", snapshot_of("/", {{draft_key(65, 1), ""}}), false},
      {"81-byte name", snapshot_of("/", {{draft_key(1, 81), ""}}), false},
      {"scope starting with a full stop", snapshot_of("/", {{".proj-prompt-draft:main-v1", ""}}), true},
      {"scope starting with a hyphen", snapshot_of("/", {{"-proj-prompt-draft:main-v1", ""}}), true},
      {"name with a full stop", snapshot_of("/", {{"proj-prompt-draft:ma.in-v1", ""}}), false},
      {"name with a colon", snapshot_of("/", {{"proj-prompt-draft:ma:in-v1", ""}}), false},
      {"empty scope", snapshot_of("/", {{"-prompt-draft:main-v1", ""}}), false},
      {"empty name", snapshot_of("/", {{"proj-prompt-draft:-v1", ""}}), false},
      {"suffix -v2", snapshot_of("/", {{"proj-prompt-draft:main-v2", ""}}), false},
      {"non-ASCII letters", snapshot_of("/", {{"proj-prompt-draft:" + two_byte + "-v1", ""}}), false},
      {"other session key", snapshot_of("/", {{"quenlark.settings.sections", ""}}), false},
      {"duplicate keys", snapshot_of("/", {{settings_key, "a"}, {settings_key, "b"}}), true},
  };
  // Every case runs even after one fails, so a single run reports all broken boundaries.
  for (const auto& [name, snapshot, valid] : cases) {
    const auto checked = validate_renderer_snapshot(snapshot);
    EXPECT_EQ(checked.has_value(), valid) << name;
    if (!checked) {
      // Every rejection carries the same message whatever the cause, so only failing cases check
      // it.
      EXPECT_EQ(checked.error(), "The renderer recovery snapshot is invalid.") << name;
    }
  }
}

// Both JSON forms must yield the same struct. In the object form, the second entry lists value
// before key to show that field order does not matter.
TEST(RendererSnapshotTest, ReadsTheObjectAndThePositionalForms) {
  const RendererRecoverySnapshot expected =
      snapshot_of("/settings", {{settings_key, "models"}, {"p-prompt-draft:main-v1", "hello"}});
  const json object = json::parse(R"({"contract":"quenlark.renderer-recovery.v1","path":"/settings",
      "session":[{"key":"quenlark.settings.section","value":"models"},{"value":"hello","key":"p-prompt-draft:main-v1"}]})");
  const json positional = json::parse(R"(["quenlark.renderer-recovery.v1","/settings",
      [["quenlark.settings.section","models"],["p-prompt-draft:main-v1","hello"]]])");
  EXPECT_EQ(read_renderer_snapshot(object).value(), expected);
  EXPECT_EQ(read_renderer_snapshot(positional).value(), expected);

  // The session's length is the validator's business, not the reader's.
  json long_session = object;
  // Two entries plus ten added makes 12, well past the validator's four, yet the read must still
  // succeed.
  for (int index = 0; index < 10; ++index) long_session["session"].push_back({{"key", "k"}, {"value", "v"}});
  auto read = read_renderer_snapshot(long_session);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->session.size(), 12u);
}

// The contract "c" is accepted here, so the reader checks only shape, not contract content. Error
// texts are compared exactly, including the field names offered and the expected element counts.
TEST(RendererSnapshotTest, RefusesWhatDoesNotHaveTheRecordsShape) {
  const std::vector<std::pair<const char*, const char*>> cases{
      {R"({"contract":"c","path":"/","session":[],"extra":1})",
       "unknown field `extra`, expected one of `contract`, `path`, `session`"},
      {R"({"contract":"c","path":"/","session":[{"key":"k","value":"v","at":0}]})",
       "unknown field `at`, expected `key` or `value`"},
      {R"({"contract":"c","path":"/"})", "missing field `session`"},
      {R"({"contract":"c","path":"/","session":[{"key":"k"}]})", "missing field `value`"},
      {R"({"contract":"c","path":5,"session":[]})", "invalid type: integer `5`, expected a string"},
      {R"({"contract":"c","path":"/","session":{}})", "invalid type: map, expected a sequence"},
      {R"({"contract":"c","path":"/","session":[["k",null]]})", "invalid type: null, expected a string"},
      {R"({"contract":"c","path":"/","session":["k"]})",
       "invalid type: string \"k\", expected struct RendererRecoveryEntry"},
      {R"(["c","/"])", "invalid length 2, expected struct RendererRecoverySnapshot with 3 elements"},
      {R"(["c","/",[],"more"])", "invalid length 4, expected fewer elements in array"},
      {R"({"contract":"c","path":"/","session":[["k"]]})",
       "invalid length 1, expected struct RendererRecoveryEntry with 2 elements"},
      {R"("snapshot")", "invalid type: string \"snapshot\", expected struct RendererRecoverySnapshot"},
  };
  // Each case must fail, and fail with exactly its listed reason.
  for (const auto& [text, reason] : cases) {
    const auto read = read_renderer_snapshot(json::parse(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), reason) << text;
  }
}

// Output is compact and in field order (contract, path, session). A space, a newline, quotes and
// "é" come out as plain JSON text, and reading it back gives an equal snapshot.
TEST(RendererSnapshotTest, WritesCompactlyInFieldOrderWithTextsUnchanged) {
  const auto snapshot = snapshot_of("/a b", {{settings_key, "line\n\"quoted\" \xC3\xA9"}});
  EXPECT_EQ(to_json(snapshot).dump(),
            R"({"contract":"quenlark.renderer-recovery.v1","path":"/a b","session":[{"key":"quenlark.settings.section","value":"line\n\"quoted\" é"}]})");
  EXPECT_EQ(read_renderer_snapshot(json::parse(to_json(snapshot).dump())).value(), snapshot);
}

}  // namespace
}  // namespace quenlark
