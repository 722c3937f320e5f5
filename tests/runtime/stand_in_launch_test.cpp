// The stand-in runtime under the launch contract, as the supervisor will meet it.
#include <gtest/gtest.h>

#include "../platform/process_test_support.h"
#include "core/url.h"
#include "runtime/launch_attestation.h"
#include "runtime/launch_security_records.h"
#include "runtime/runtime_exit_shutdown.h"
#include "runtime/runtime_line.h"
#include "runtime/runtime_output_buffer.h"
#include "runtime/stand_in_fixture.h"

namespace quenlark {
namespace {

using namespace std::chrono_literals;

using platform::ProcessEventKind;

class StandInLaunchTest : public test::StandInTest {
 protected:
  // The first line the runtime recognisably sent, read as the supervisor reads output.
  std::optional<RuntimeLine> first_runtime_line(test::LaunchedRuntime& runtime) {
    RuntimeOutputBuffer output;
    while (auto event = runtime.spawned.events->receive_for(5s)) {
      if (event.value->kind != ProcessEventKind::stdout_chunk) continue;
      if (!output.append(event.value->data)) return std::nullopt;
      while (auto line = output.next_line())
        if (auto parsed = parse_runtime_line(*line)) return parsed;
    }
    return std::nullopt;
  }
};

TEST_F(StandInLaunchTest, ReceivesTheLaunchContractAndEndsItsEventsWithTheTermination) {
  auto runtime = launch({{"stderr_interval_ms", 20}});
  const auto ready = first_runtime_line(runtime);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->event, RuntimeLineEvent::ready);
  EXPECT_TRUE(verify_launch_attestation(ready->attestation, runtime.plan));
  const auto url = Url::parse(ready->url.value_or(""));
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "http");
  EXPECT_EQ(url->host(), "127.0.0.1");

  send_runtime_shutdown(app());
  const auto events = events_until_end(runtime);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->back().exit_code, 0);
  EXPECT_NE(test::joined(*events, ProcessEventKind::stdout_chunk).find(R"("event":"stopping")"), std::string::npos);
  EXPECT_FALSE(runtime.spawned.events->receive_for(2s)) << "the channel closes after the termination";

  const json launched = records().front();
  EXPECT_EQ(launched["arguments"], (json{"--desktop", "--resource-root", resource_root().string()}));
  EXPECT_EQ(launched["environment"],
            (json{{"QUENLARK_AGENT_HARNESS", "fabrin"},
                  {"QUENLARK_RUNTIME_ARTIFACT_BINDING", write_runtime_artifact_binding(runtime.plan.binding)},
                  {"QUENLARK_RUNTIME_LAUNCH_NONCE", runtime.plan.launch_nonce}}));
  EXPECT_EQ(launched["pid"], runtime.pid);
}

TEST_F(StandInLaunchTest, BreaksItsAttestationInTheWaysItIsTold) {
  const struct {
    const char* attestation;
    const char* error;
  } cases[] = {
      {"absent", "The runtime launch attestation is invalid."},
      {"not_an_object", "The runtime launch attestation is invalid."},
      {"wrong_nonce", "The runtime launch attestation did not match host authority."},
      {"wrong_binding", "The runtime launch attestation did not match host authority."},
      {"other_contract", "The runtime launch attestation did not match host authority."},
  };
  for (const auto& test : cases) {
    auto runtime = launch({{"attestation", test.attestation}, {"url", nullptr}});
    const auto ready = first_runtime_line(runtime);
    ASSERT_TRUE(ready) << test.attestation;
    EXPECT_FALSE(ready->url) << test.attestation;
    const auto verified = verify_launch_attestation(ready->attestation, runtime.plan);
    EXPECT_EQ(verified ? "(passed)" : verified.error(), test.error) << test.attestation;
  }
}

TEST_F(StandInLaunchTest, WritesWhatItIsToldAndExitsWithItsCode) {
  const std::string split_line_start = R"({"contract":"quenlark.desktop-runtime.v1",)";
  auto runtime = launch({{"before_ready", {split_line_start, "\"event\":\"recovering\"}\n{\"a\":1}\n"}},
                         {"url", "http://localhost:4000/"},
                         {"exit_after_ms", 200},
                         {"exit_code", 3}});
  const auto events = events_until_end(runtime);
  ASSERT_TRUE(events);
  RuntimeOutputBuffer output;
  ASSERT_TRUE(output.append(test::joined(*events, ProcessEventKind::stdout_chunk)));
  EXPECT_EQ(parse_runtime_line(output.next_line().value())->event, RuntimeLineEvent::recovering);
  EXPECT_EQ(output.next_line(), "{\"a\":1}\n");
  EXPECT_EQ(parse_runtime_line(output.next_line().value())->url, "http://localhost:4000/");
  EXPECT_EQ(events->back().exit_code, 3);
}

TEST_F(StandInLaunchTest, AnOversizedLinePassesTheOutputBoundary) {
  auto runtime = launch({{"oversized_line_bytes", kRuntimeOutputBoundary + 1}});
  RuntimeOutputBuffer output;
  bool within_boundary = true;
  while (within_boundary) {
    auto event = runtime.spawned.events->receive_for(5s);
    ASSERT_TRUE(event);
    if (event.value->kind == ProcessEventKind::stdout_chunk) within_boundary = output.append(event.value->data);
  }
}

TEST_F(StandInLaunchTest, CrashesWhenToldTo) {
  auto runtime = launch({{"crash_after_ms", 50}});
  const auto events = events_until_end(runtime);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->back().signal, SIGABRT);
}

}  // namespace
}  // namespace quenlark
