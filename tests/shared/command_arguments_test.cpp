/*
 * Tests how CommandArguments reads typed values out of a command's JSON arguments and how it words
 * its failures. Every error starts with "invalid args `key` for command `name`: " followed by a
 * reason, so the caller can tell which field of which command was wrong.
 */
#include <gtest/gtest.h>

#include "shared/command_arguments.h"

namespace quenlark {
namespace {

// Dereferences the parse result unchecked, so every text passed in here must be valid JSON.
json parse(const char* text) { return *parse_json_strict(text); }

// A missing key, an explicit null and an object lacking the key all succeed with an empty
// optional; only a read error makes the outer result fail.
TEST(CommandArgumentsTest, OptionalBooleanIsAbsentWhenMissingOrNull) {
  for (const char* arguments : {"{}", R"({"openDirectory":null})", R"({"other":1})"}) {
    const json value = parse(arguments);
    auto read = CommandArguments("restart_runtime", value).optional_boolean("openDirectory");
    ASSERT_TRUE(read) << arguments;
    EXPECT_FALSE(read->has_value()) << arguments;
  }
  const json given = parse(R"({"openDirectory":true})");
  EXPECT_EQ(*CommandArguments("restart_runtime", given).optional_boolean("openDirectory"), true);
}

TEST(CommandArgumentsTest, ErrorsNameTheKeyAndTheCommand) {
  // In the row with 18446744073709551616, that value is 2^64, one past the largest u64, so the
  // read must fail, but its reason text is left unpinned by a null error.
  const struct {
    const char* command;
    const char* arguments;
    const char* key;
    char type;  // b boolean, o optional boolean, u unsigned, t text
    const char* error;
  } cases[] = {
      {"restart_runtime", R"({"openDirectory":"yes"})", "openDirectory", 'o',
       "invalid args `openDirectory` for command `restart_runtime`: invalid type: string \"yes\", expected a boolean"},
      {"music_release_lease", R"({"epoch":-1})", "epoch", 'u',
       "invalid args `epoch` for command `music_release_lease`: invalid value: integer `-1`, expected u64"},
      {"music_release_lease", R"({"epoch":1.5})", "epoch", 'u',
       "invalid args `epoch` for command `music_release_lease`: invalid type: floating point `1.5`, expected u64"},
      {"music_release_lease", R"({"epoch":18446744073709551616})", "epoch", 'u', nullptr},
      {"complete_app_close", R"({"requestId":"x","flushSucceeded":true})", "flushTimedOut", 'b',
       "invalid args `flushTimedOut` for command `complete_app_close`: command complete_app_close missing "
       "required key flushTimedOut"},
      {"open_external_url", R"({"url":null})", "url", 't',
       "invalid args `url` for command `open_external_url`: invalid type: null, expected a string"},
      {"select_agent", R"({"agentId":7})", "agentId", 't',
       "invalid args `agentId` for command `select_agent`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& row : cases) {
    const json value = parse(row.arguments);
    const CommandArguments arguments(row.command, value);
    std::string error;
    // The letter picks the accessor; any letter other than b, o or u falls through to text.
    switch (row.type) {
      case 'b': error = arguments.boolean(row.key).error(); break;
      case 'o': error = arguments.optional_boolean(row.key).error(); break;
      case 'u': error = arguments.unsigned_64(row.key).error(); break;
      default: error = arguments.text(row.key).error(); break;
    }
    // Rows with a null error check only the prefix, which still has to name both key and command.
    if (row.error != nullptr) {
      EXPECT_EQ(error, row.error);
    } else {
      EXPECT_TRUE(error.starts_with(std::string("invalid args `") + row.key + "` for command `" + row.command + "`: "))
          << error;
    }
  }
}

TEST(CommandArgumentsTest, UnsignedRangeEdges) {
  // Both ends of the u64 range, 0 and 2^64 - 1, are accepted.
  const json value = parse(R"({"low":0,"high":18446744073709551615})");
  const CommandArguments arguments("music_commit_lease", value);
  EXPECT_EQ(*arguments.unsigned_64("low"), 0u);
  EXPECT_EQ(*arguments.unsigned_64("high"), UINT64_MAX);
}

TEST(CommandArgumentsTest, RawBytesPayloadIsRefusedByKey) {
  // A binary payload has no keys, so a keyed read fails with a message naming the bytes payload
  // instead of a type mismatch.
  const json bytes = json::binary({1, 2, 3});
  EXPECT_EQ(CommandArguments("select_agent", bytes).text("agentId").error(),
            "invalid args `agentId` for command `select_agent`: command select_agent expected a value "
            "for key agentId but the IPC call used a bytes payload");
}

TEST(CommandArgumentsTest, RecordsAreObjectsOrArrays) {
  // record accepts an object or an array and fails for a string or a missing key.
  const json value = parse(R"({"a":{"x":1},"b":[1,2],"c":"no"})");
  const CommandArguments arguments("renderer_heartbeat", value);
  EXPECT_TRUE(arguments.record("a"));
  EXPECT_TRUE(arguments.record("b"));
  EXPECT_FALSE(arguments.record("c"));
  EXPECT_FALSE(arguments.record("missing"));
}

}  // namespace
}  // namespace quenlark
