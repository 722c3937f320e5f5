/*
 * Checks relay_control_response, which writes a control message to the registered runtime's input
 * as one line of compact JSON. It refuses, each with its own sentence, a message whose text
 * exceeds 524,288 bytes, a message that cannot be serialised, a missing or poisoned slot, and a
 * write the runtime does not take. After a failed write, the runtime can still be stopped at once.
 */
#include "runtime/runtime_stdin.h"

#include <gtest/gtest.h>

#include "actions/action_batch.h"
#include "runtime/stand_in_fixture.h"

namespace quenlark {
namespace {

using namespace std::chrono_literals;

using RuntimeControlTest = test::StandInTest;

// A control message whose compact JSON text is exactly `bytes` long.
json control_message_of(std::size_t bytes) {
  // Measures the message with an empty pad, then fills the pad with x characters, as many as bytes
  // minus that size. Plain ASCII needs no escaping, so each x adds exactly one byte. bytes must be
  // at least the bare size, or the unsigned subtraction wraps.
  json message = action_batch_control_message({"bat-1", {json{{"pad", ""}}}});
  const std::size_t bare = to_compact_json(message).size();
  message["batch"]["actions"][0]["pad"] = std::string(bytes - bare, 'x');
  EXPECT_EQ(to_compact_json(message).size(), bytes);
  return message;
}

TEST_F(RuntimeControlTest, SendsAMessageOfExactlyTheBoundaryAndNotOneByteMore) {
  auto runtime = launch();
  // 524,289 bytes, one past 512 KiB, are refused; 524,288 bytes are sent and arrive as a single
  // line of that length.
  EXPECT_EQ(relay_control_response(app(), control_message_of(524'289)).error(),
            "The desktop runtime control response exceeded its boundary.");
  ASSERT_TRUE(relay_control_response(app(), control_message_of(524'288)));
  const auto lines = wait_for_stdin_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 524'288u);
  // The stand-in acknowledges the batch it was sent.
  std::string output;
  // Reads runtime output until the acknowledgement appears; each receive is bounded by hang_limit,
  // so a missing acknowledgement fails instead of hanging.
  while (output.find("action_recovery_ack") == std::string::npos) {
    auto event = runtime.spawned.events->receive_for(test::hang_limit);
    ASSERT_TRUE(event);
    output += event.value->data;
  }
  EXPECT_NE(output.find(R"("batch_id":"bat-1")"), std::string::npos);
}

TEST_F(RuntimeControlTest, NeedsARegisteredRuntimeAndAHealthySlot) {
  EXPECT_EQ(relay_control_response(app(), control_message_of(1000)).error(),
            "The desktop runtime child is unavailable.");
  launch();
  test::poison(desktop().runtime_slot);
  EXPECT_EQ(relay_control_response(app(), control_message_of(1000)).error(),
            "The desktop runtime child is unavailable.");
  EXPECT_TRUE(stdin_lines().empty());
}

TEST_F(RuntimeControlTest, RefusesAMessageThatCannotBeWritten) {
  json message = control_message_of(1000);
  // A lone 0xff byte is not valid UTF-8, so the message cannot be written as JSON. No runtime is
  // launched, yet the error says invalid rather than unavailable, so serialisation is checked
  // before the slot.
  message["batch"]["batch_id"] = std::string("\xff", 1);
  EXPECT_EQ(relay_control_response(app(), message).error(), "The desktop runtime control response is invalid.");
}

TEST_F(RuntimeControlTest, ARuntimeThatNeverReadsCannotHangTheHost) {
  auto deaf = launch({{"read_stdin", false}});
  const auto started = std::chrono::steady_clock::now();
  // The 400,000-byte line is under the limit, but a runtime that never reads cannot take it, and
  // the call still gives up within two seconds.
  EXPECT_EQ(relay_control_response(app(), control_message_of(400'000)).error(),
            "The desktop runtime control response could not be sent.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The slot is free again: the stop finds the input closed and ends the runtime at once.
  ASSERT_TRUE(stop_runtime(app()));
  EXPECT_TRUE(events_until_end(deaf));
}

}  // namespace
}  // namespace quenlark
