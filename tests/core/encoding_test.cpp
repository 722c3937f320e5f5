#include <gtest/gtest.h>

#include "core/bytes.h"
#include "core/digest.h"
#include "core/json.h"
#include "core/random.h"

namespace quenlark {
namespace {

TEST(Sha256Test, KnownAnswers) {
  EXPECT_EQ(sha256_digest_text(sha256("")),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Stream stream;
  stream.update("a");
  stream.update("bc");
  EXPECT_EQ(stream.finish(), sha256("abc"));
}

TEST(Base64Test, RoundTripsAndRefusesBadText) {
  const struct {
    std::string plain;
    std::string encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {"\xff\xfe", "//4="}};
  for (const auto& row : cases) {
    EXPECT_EQ(base64_encode(as_bytes(row.plain)), row.encoded);
    auto decoded = base64_decode(row.encoded);
    ASSERT_TRUE(decoded) << row.encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), row.plain);
  }
  for (const char* bad : {"Zg=", "Z===", "Zm9v\n", "Zg==Zg==", "Z-8="})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(IdentifierTest, PrefixHyphenAndLowerHexDigits) {
  const std::string id = new_prefixed_id("act");
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id.substr(0, 4), "act-");
  EXPECT_TRUE(is_lower_hex(id.substr(4), 32));
  EXPECT_TRUE(is_lower_hex(new_prefixed_id("rln", 64).substr(4), 64));
  EXPECT_NE(new_prefixed_id("act"), new_prefixed_id("act"));
  EXPECT_FALSE(is_lower_hex("ABCDEF", 6));
  EXPECT_FALSE(is_lower_hex("abc", 4));
}

TEST(StrictJsonTest, RefusesDuplicateKeysAtAnyDepth) {
  EXPECT_TRUE(parse_json_strict(R"({"a":1,"b":{"a":2}})"));
  EXPECT_FALSE(parse_json_strict(R"({"a":1,"a":2})"));
  EXPECT_FALSE(parse_json_strict(R"({"x":[{"k":1,"k":1}]})"));
  EXPECT_FALSE(parse_ordered_json_strict(R"({"a":1,"a":1})"));
  EXPECT_FALSE(parse_json_strict(R"({"a":1,})"));
}

// Arrays or objects nested `depth` levels deep around one number.
std::string nested(int depth, bool objects = false) {
  std::string text;
  for (int level = 0; level < depth; ++level) text += objects ? "{\"k\":" : "[";
  text += "1";
  for (int level = 0; level < depth; ++level) text += objects ? "}" : "]";
  return text;
}

TEST(StrictJsonTest, RefusesNestingPastTheLimitBeforeBuildingIt) {
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {nested(kMaxJsonNesting), true},
      {nested(kMaxJsonNesting, true), true},
      {nested(kMaxJsonNesting + 1), false},
      {nested(kMaxJsonNesting + 1, true), false},
      {"{\"a\":" + nested(kMaxJsonNesting) + "}", false},
      // Far past the limit, and not even closed: refused where the limit is crossed.
      {std::string(100'000, '['), false},
      {nested(100'000), false},
  };
  for (const auto& row : cases) {
    auto value = parse_json_strict(row.text);
    EXPECT_EQ(value.has_value(), row.accepted) << row.text.size();
    EXPECT_EQ(parse_ordered_json_strict(row.text).has_value(), row.accepted) << row.text.size();
    if (!row.accepted) {
      EXPECT_EQ(value.error(), "nesting deeper than 256 levels") << row.text.size();
    }
  }
  // What is accepted can be copied and written on any thread.
  auto deepest = parse_json_strict(nested(kMaxJsonNesting));
  ASSERT_TRUE(deepest);
  const json copy = *deepest;
  EXPECT_EQ(to_compact_json(copy), nested(kMaxJsonNesting));
}

TEST(StrictJsonTest, UnsignedIntegersOnlyWhereExpected) {
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {{"0", true}, {"18446744073709551615", true}, {"18446744073709551616", false},
               {"-1", false}, {"1.5", false}, {"1.0", false}, {"1e2", false}, {"\"1\"", false}};
  for (const auto& row : cases) {
    auto value = parse_json_strict(row.text);
    ASSERT_TRUE(value) << row.text;
    EXPECT_EQ(as_u64(*value).has_value(), row.accepted) << row.text;
  }
}

TEST(StrictJsonTest, KeyChecksAndWriting) {
  auto value = parse_json_strict(R"({"b":1,"a":2})");
  ASSERT_TRUE(value);
  EXPECT_TRUE(has_exactly_keys(*value, {"a", "b"}));
  EXPECT_FALSE(has_exactly_keys(*value, {"a"}));
  EXPECT_FALSE(has_exactly_keys(*value, {"a", "b", "c"}));
  EXPECT_TRUE(has_only_keys(*value, {"a", "b", "c"}));
  EXPECT_FALSE(has_only_keys(*value, {"a"}));
  EXPECT_EQ(to_compact_json(*value), R"({"a":2,"b":1})");

  ordered_json record;
  record["zeta"] = 1;
  record["alpha"] = "x/\x01";
  EXPECT_EQ(to_compact_json(record), R"({"zeta":1,"alpha":"x/\u0001"})");
  EXPECT_EQ(to_pretty_json(json{{"a", json::array({1})}}), "{\n  \"a\": [\n    1\n  ]\n}");
  // Invalid UTF-8 never throws.
  EXPECT_NO_THROW(to_compact_json(json("\xff")));
}

}  // namespace
}  // namespace quenlark
