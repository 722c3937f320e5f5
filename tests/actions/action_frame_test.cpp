/*
 * Checks how one native action is encoded. to_json builds an envelope with default fields filled
 * in. serialize_compactly writes it with sorted keys, and encode_action_frame puts a fixed-size
 * header in front of that payload. Both the payload and the header are compared with golden
 * values. Other tests cover the parent link, the client-time format and which action types are
 * accepted.
 */
#include <gtest/gtest.h>

#include "actions/action_frame.h"
#include "actions/native_action.h"
#include "core/bytes.h"

namespace quenlark {
namespace {

// The keys are sorted; fields the test never sets appear with the values to_json supplies, such as
// empty content_refs and a null step.
constexpr std::string_view kGoldenPayload =
    R"({"action_id":"act-00112233445566778899aabbccddeeff","body":{"status":"entered"},"causal_index":1,)"
    R"("client_time":"2025-12-06T05:46:40.123Z","content_refs":[],"contract":"quenlark.action.v1",)"
    R"("correlation_id":"ses-ffeeddccbbaa99887766554433221100","idempotency_id":"act-00112233445566778899aabbccddeeff",)"
    R"("identifiers":{"agent_id":"native-host","installation_id":"ins-native-pending"},"lane":"runtime",)"
    R"("monotonic_offset_ms":42,"parent_action_ids":[],"policy":{"contract":"quenlark.action-policy.v1",)"
    R"("lanes":["core","runtime","episode"],"local_development":true,"policy_version":"local-v1",)"
    R"("privacy_version":"unavailable","terms_version":"unavailable","upload_enabled":false},"priority":"p0",)"
    R"("producer":{"build":"native","component":"quenlark.desktop","version":"0.2.0-preview.31"},)"
    R"("server_receipt_time":null,"session_anchor":"ses-ffeeddccbbaa99887766554433221100","step":null,)"
    R"("type":"runtime.process.entered","type_version":1})";

// Length 921 little-endian, then the payload's SHA-256.
constexpr std::string_view kGoldenHeaderHex =
    "99030000"
    "33e1ab7da1d7096fd351f158e5a2f40a3cab7c0a7abbbc898ab479a7a9156cce";

TEST(ActionFrameTest, EncodesOneActionAsTheGoldenFrame) {
  NativeAction action;
  action.action_id = "act-00112233445566778899aabbccddeeff";
  action.type = "runtime.process.entered";
  action.body = json{{"status", "entered"}};
  action.causal_index = 1;
  // The millisecond remainder 123 must show up as .123 in client_time.
  action.recorded_at = WallInstant(std::chrono::milliseconds(1'765'000'000'123));
  action.monotonic_offset_ms = 42;
  action.session_id = "ses-ffeeddccbbaa99887766554433221100";

  const std::string payload = serialize_compactly(to_json(action)).value();
  ASSERT_EQ(payload, kGoldenPayload);
  const std::string frame = encode_action_frame(payload).value();
  // 921 is the golden payload's length in bytes, which the header also carries.
  ASSERT_EQ(frame.size(), kFrameHeaderBytes + 921);
  EXPECT_EQ(to_hex(as_bytes(std::string_view(frame).substr(0, kFrameHeaderBytes))), kGoldenHeaderHex);
  EXPECT_EQ(frame.substr(kFrameHeaderBytes), kGoldenPayload);
}

TEST(ActionFrameTest, NamesTheParentAndKeepsTheBodyAsGiven) {
  NativeAction action;
  action.action_id = "act-2";
  action.type = "runtime.startup.phase";
  // Keys given out of order, nested ones included, come back sorted in the body's compact form.
  action.body = json{{"zeta", 1}, {"alpha", json{{"b", 2}, {"a", 1}}}};
  action.parent_action_id = "act-1";
  const json envelope = to_json(action);
  EXPECT_EQ(envelope["parent_action_ids"], json::array({"act-1"}));
  EXPECT_EQ(to_compact_json(envelope["body"]), R"({"alpha":{"a":1,"b":2},"zeta":1})");
}

TEST(ActionFrameTest, WritesClientTimeWithMillisecondsInUtc) {
  // Milliseconds are always three zero-padded digits (7 becomes .007). The leap-day instant checks
  // the calendar arithmetic.
  EXPECT_EQ(rfc3339_utc_millis(WallInstant(std::chrono::milliseconds(0))), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(rfc3339_utc_millis(WallInstant(std::chrono::milliseconds(951'782'400'007))),
            "2000-02-29T00:00:00.007Z");
}

// Matching is exact: a near miss, a capitalised first letter and the empty string are all refused.
TEST(ActionFrameTest, AcceptsExactlyTheFiveTypes) {
  EXPECT_TRUE(is_native_action_type("runtime.health.observed"));
  EXPECT_TRUE(is_native_action_type("runtime.collection.gap"));
  EXPECT_FALSE(is_native_action_type("runtime.collection.gaps"));
  EXPECT_FALSE(is_native_action_type("Runtime.process.entered"));
  EXPECT_FALSE(is_native_action_type(""));
}

}  // namespace
}  // namespace quenlark
