/*
 * Checks parse_runtime_line and RuntimeOutputBuffer. parse_runtime_line yields an event only when
 * the line is a single JSON object whose contract is the v1 desktop-runtime string and whose event
 * is one of seven exact names. A parsed line also carries optional typed members (message,
 * batch_id, url), the raw attestation value and the whole object. RuntimeOutputBuffer collects
 * output chunks, hands back whole lines ended by a line feed, and refuses an append that would
 * make its held bytes exceed kRuntimeOutputBoundary.
 */
#include "runtime/runtime_line.h"

#include <gtest/gtest.h>

#include "runtime/runtime_output_buffer.h"

namespace quenlark {
namespace {

// Puts the v1 contract member at the start of every case, so each case adds only its event and
// members, and ends the line with a line feed as the buffer delivers lines.
std::string line_of(const std::string& members) {
  return R"({"contract":"quenlark.desktop-runtime.v1",)" + members + "}\n";
}

TEST(RuntimeLineTest, RecognisesOnlyTheSevenEventsOfItsContract) {
  // Surrounding white space, a CRLF ending, a carriage return between tokens and contract placed
  // after event all still parse. No event comes from another contract version, a missing or
  // non-text contract or event, an event name in another case, a non-object, a blank line, a
  // second value on the line, or 100,000 nested brackets.
  const struct {
    const char* name;
    std::string line;
    std::optional<RuntimeLineEvent> event;
  } cases[] = {
      {"ready", line_of(R"("event":"ready")"), RuntimeLineEvent::ready},
      {"fatal", line_of(R"("event":"fatal","message":"gone")"), RuntimeLineEvent::fatal},
      {"stopping", line_of(R"("event":"stopping")"), RuntimeLineEvent::stopping},
      {"recovering", line_of(R"("event":"recovering")"), RuntimeLineEvent::recovering},
      {"recovered", line_of(R"("event":"recovered")"), RuntimeLineEvent::recovered},
      {"ack", line_of(R"("event":"action_recovery_ack")"), RuntimeLineEvent::action_recovery_ack},
      {"nack", line_of(R"("event":"action_recovery_nack")"), RuntimeLineEvent::action_recovery_nack},
      {"CRLF", R"({"contract":"quenlark.desktop-runtime.v1","event":"ready"})" "\r\n", RuntimeLineEvent::ready},
      {"spaces around", " {\"event\":\"stopping\",\"contract\":\"quenlark.desktop-runtime.v1\"} \n",
       RuntimeLineEvent::stopping},
      {"other version", R"({"contract":"quenlark.desktop-runtime.v2","event":"ready"})" "\n", std::nullopt},
      {"no contract", R"({"event":"ready"})" "\n", std::nullopt},
      {"contract not text", R"({"contract":1,"event":"ready"})" "\n", std::nullopt},
      {"event in other case", line_of(R"("event":"Ready")"), std::nullopt},
      {"unknown event", line_of(R"("event":"started")"), std::nullopt},
      {"event not text", line_of(R"("event":7)"), std::nullopt},
      {"no event", R"({"contract":"quenlark.desktop-runtime.v1"})" "\n", std::nullopt},
      {"array", "[1,2]\n", std::nullopt},
      {"not JSON", "ready\n", std::nullopt},
      {"blank", "\n", std::nullopt},
      {"spaces", "   \n", std::nullopt},
      {"carriage return inside", "{\"contract\":\r\"quenlark.desktop-runtime.v1\",\"event\":\"ready\"}\n",
       RuntimeLineEvent::ready},
      {"two values", line_of(R"("event":"ready")") + "{}", std::nullopt},
      {"nested past the reader's limit",
       line_of(R"("event":"recovering","extra":)" + std::string(100'000, '[') + std::string(100'000, ']')),
       std::nullopt},
  };
  for (const auto& test : cases) {
    const auto parsed = parse_runtime_line(test.line);
    // A failed parse maps to nullopt, so it compares directly with the expected optional event.
    EXPECT_EQ(parsed ? std::optional(parsed->event) : std::nullopt, test.event) << test.name;
  }
}

TEST(RuntimeLineTest, ReadsTheMembersOfTheirTypeAndKeepsTheWholeLine) {
  // Typed members are filled only when they have the expected JSON type. A numeric message or
  // batch_id leaves that field empty while the line itself still parses.
  const auto fatal = parse_runtime_line(line_of(R"("event":"fatal","message":"The agent failed.")"));
  EXPECT_EQ(fatal->message, "The agent failed.");
  EXPECT_EQ(parse_runtime_line(line_of(R"("event":"fatal","message":42)"))->message, std::nullopt);
  EXPECT_EQ(parse_runtime_line(line_of(R"("event":"action_recovery_ack","batch_id":"bat-1")"))->batch_id, "bat-1");
  EXPECT_EQ(parse_runtime_line(line_of(R"("event":"action_recovery_ack","batch_id":1)"))->batch_id, std::nullopt);

  const auto ready = parse_runtime_line(
      line_of(R"("event":"ready","runtime_launch_attestation":{"a":1},"url":"http://127.0.0.1:4000/")"));
  // The attestation is kept as the raw JSON value and is null when absent; a url that is not text
  // is dropped.
  EXPECT_EQ(ready->attestation, (json{{"a", 1}}));
  EXPECT_EQ(ready->url, "http://127.0.0.1:4000/");
  const auto bare = parse_runtime_line(line_of(R"("event":"ready","url":["x"])"));
  EXPECT_TRUE(bare->attestation.is_null());
  EXPECT_EQ(bare->url, std::nullopt);

  const auto recovered = parse_runtime_line(line_of(R"("event":"recovered","phase":2)"));
  // object keeps every member of the line, including ones the contract does not name.
  EXPECT_EQ(recovered->object, (json{{"contract", "quenlark.desktop-runtime.v1"}, {"event", "recovered"}, {"phase", 2}}));
  EXPECT_EQ(runtime_line_event_name(RuntimeLineEvent::action_recovery_nack), "action_recovery_nack");
}

TEST(RuntimeOutputBufferTest, GivesWholeLinesInOrderWhereverChunksEnd) {
  // Lines come back with their line feed, and an incomplete tail stays pending across appends.
  RuntimeOutputBuffer buffer;
  EXPECT_TRUE(buffer.append("{\"a\":"));
  EXPECT_EQ(buffer.next_line(), std::nullopt);
  EXPECT_TRUE(buffer.append("1}\nsecond\nthird\r"));
  EXPECT_EQ(buffer.next_line(), "{\"a\":1}\n");
  EXPECT_EQ(buffer.next_line(), "second\n");
  // A carriage return alone ends nothing: the line runs on to the next line feed.
  EXPECT_EQ(buffer.next_line(), std::nullopt);
  EXPECT_TRUE(buffer.append("more\n"));
  EXPECT_EQ(buffer.next_line(), "third\rmore\n");
  // Once every line has been taken, nothing remains pending.
  EXPECT_EQ(buffer.pending_bytes(), 0u);
}

TEST(RuntimeOutputBufferTest, HoldsAtMostTheBoundaryOfPendingBytes) {
  // With B as kRuntimeOutputBoundary: a B-byte line is accepted and B + 1 bytes are refused. Three
  // pending bytes plus a chunk of B − 2 make B + 1 and are refused too, so bytes still pending
  // count toward the limit.
  const struct {
    const char* name;
    std::string pending_before;
    std::size_t chunk_bytes;
    bool accepted;
  } cases[] = {
      {"line of exactly the boundary", "", kRuntimeOutputBoundary, true},
      {"one byte more", "", kRuntimeOutputBoundary + 1, false},
      {"pending bytes count too", "abc", kRuntimeOutputBoundary - 2, false},
  };
  for (const auto& test : cases) {
    RuntimeOutputBuffer buffer;
    ASSERT_TRUE(buffer.append(test.pending_before));
    // The line feed is the chunk's last byte, so an accepted chunk becomes exactly one line of
    // chunk_bytes.
    const std::string chunk = std::string(test.chunk_bytes - 1, 'x') + "\n";
    EXPECT_EQ(buffer.append(chunk), test.accepted) << test.name;
    if (test.accepted) {
      EXPECT_EQ(buffer.next_line()->size(), kRuntimeOutputBoundary) << test.name;
    }
  }
}

}  // namespace
}  // namespace quenlark
