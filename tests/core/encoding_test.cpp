#include <gtest/gtest.h>

#include "core/bytes.h"
#include "core/digest.h"
#include "core/json.h"
#include "core/json_readers.h"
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

// Every text reads as the thorough reader reads it, number kinds and sentences included,
// whichever reader answers; `fast` says whether the fast one takes it at all.
TEST(StrictJsonTest, BothReadersGiveOneAnswer) {
  const std::string sealed_command =
      R"({"command":"plugin:deep-link|get_current","arguments":{"nonce":"AAAAAAAAAAAAAAAA","data":")" +
      std::string(21'900, 'Q') + R"(","contentType":"application/json"}})";
  const struct {
    std::string text;
    bool fast;
  } cases[] = {
      {sealed_command, true},
      {R"({"b":[1,-2,3.5,"\u00e9\ud83d\ude00",true,null],"a":{}})", true},
      {"0", true},
      {"[0,1e2,-1.0,1e-400,5e-324,18446744073709551615,-9223372036854775808]", true},
      {" \t\r\n[1]\n", true},
      {"\"\\u0000\"", true},
      // The minus of an integer zero is lost in the fast reader's tree.
      {"-0", false},
      {R"(["2026-01-02",0])", false},
      {R"(["2026-01-02",1])", true},
      {"-0.0", true},
      {R"([0.0,-0.0,{"a":-0.0}])", true},
      // Past 64 bits the thorough reader makes a float of it; the fast one refuses.
      {"18446744073709551616", false},
      {"-9223372036854775809", false},
      {R"({"a":1,"a":2})", false},
      {R"({"x":[{"k":1,"k":1}]})", false},
      {nested(kMaxJsonNesting), true},
      {nested(kMaxJsonNesting + 1), false},
      {"\xef\xbb\xbf[1]", false},
      {"[1,]", false},
      {"1 2", false},
      {"", false},
      {"\"\\ud800\"", false},
      {"\"\xff\"", false},
      {std::string("[1]\0", 4), false},
      {"1e400", false},
  };
  for (const auto& row : cases) {
    const auto thorough = json_readers::read_thorough<json>(row.text);
    const auto fast = json_readers::read_fast<json>(row.text);
    EXPECT_EQ(fast.has_value(), row.fast) << row.text.substr(0, 40);
    if (fast) {
      ASSERT_TRUE(thorough) << row.text.substr(0, 40);
      EXPECT_TRUE(json_readers::same_kinds_and_values(*fast, *thorough)) << row.text.substr(0, 40);
    }
    const auto strict = parse_json_strict(row.text);
    ASSERT_EQ(strict.has_value(), thorough.has_value()) << row.text.substr(0, 40);
    if (strict) {
      EXPECT_TRUE(json_readers::same_kinds_and_values(*strict, *thorough)) << row.text.substr(0, 40);
    } else {
      EXPECT_EQ(strict.error(), thorough.error()) << row.text.substr(0, 40);
    }

    const auto ordered = parse_ordered_json_strict(row.text);
    const auto ordered_thorough = json_readers::read_thorough<ordered_json>(row.text);
    ASSERT_EQ(ordered.has_value(), ordered_thorough.has_value()) << row.text.substr(0, 40);
    if (ordered) {
      EXPECT_TRUE(json_readers::same_kinds_and_values(*ordered, *ordered_thorough));
    }
  }
  // The fast reader keeps an object's members in the order the text gives them.
  const auto ordered = json_readers::read_fast<ordered_json>(R"({"z":1,"a":2})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(to_compact_json(*ordered), R"({"z":1,"a":2})");
  // Zeros are many in some records: a long list of them is the fast reader's, and one "-0" in
  // it leaves the whole text to the thorough reader. (How fast it reads them is the benchmark's.)
  std::string zeros = "[0";
  for (int index = 0; index < 499'999; ++index) zeros += ",0";
  ASSERT_LE(zeros.size() + 1, json_readers::kFastReaderLimit);
  const auto read_zeros = json_readers::read_fast<json>(zeros + "]");
  const auto read_zeros_thoroughly = json_readers::read_thorough<json>(zeros + "]");
  ASSERT_TRUE(read_zeros && read_zeros_thoroughly);
  EXPECT_EQ(read_zeros->size(), 500'000u);
  EXPECT_TRUE(json_readers::same_kinds_and_values(*read_zeros, *read_zeros_thoroughly));
  EXPECT_FALSE(json_readers::read_fast<json>(zeros + ",-0]"));
  // A text past the fast reader's limit is read all the same.
  const std::string long_text = "\"" + std::string(json_readers::kFastReaderLimit, 'x') + "\"";
  EXPECT_FALSE(json_readers::read_fast<json>(long_text));
  EXPECT_TRUE(parse_json_strict(long_text));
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
