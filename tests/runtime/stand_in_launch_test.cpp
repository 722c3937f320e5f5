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
    // A fresh buffer per call, so lines are split exactly as the supervisor splits them.
    RuntimeOutputBuffer output;
    while (auto event = runtime.spawned.events->receive_for(test::hang_limit)) {
      if (event.value->kind != ProcessEventKind::stdout_chunk) continue;
      // A refused append means the output passed its boundary. No line is read after that.
      if (!output.append(event.value->data)) return std::nullopt;
      // Lines that do not parse as runtime lines are skipped, and the search goes on.
      while (auto line = output.next_line())
        if (auto parsed = parse_runtime_line(*line)) return parsed;
    }
    return std::nullopt;
  }

  // The runtime's standard output up to its end, fed to the output buffer chunk by chunk as
  // the supervisor feeds it.
  struct ReadOutput {
    std::vector<std::string> lines;
    bool refused = false;
    std::size_t bytes_when_refused = 0;
    std::optional<platform::ProcessEvent> termination;
  };
  // Reads until termination or until hang_limit passes without an event. After a refusal, further
  // chunks are drained but not appended.
  static ReadOutput read_output(test::LaunchedRuntime& runtime) {
    ReadOutput read;
    RuntimeOutputBuffer output;
    std::size_t appended = 0;
    while (auto event = runtime.spawned.events->receive_for(test::hang_limit)) {
      if (event.value->kind == ProcessEventKind::terminated) {
        read.termination = std::move(*event.value);
        break;
      }
      if (event.value->kind != ProcessEventKind::stdout_chunk || read.refused) continue;
      appended += event.value->data.size();
      if (!output.append(event.value->data)) {
        read.refused = true;
        // Counts every byte appended so far, including the chunk that was refused.
        read.bytes_when_refused = appended;
        continue;
      }
      while (auto line = output.next_line()) read.lines.push_back(std::move(*line));
    }
    return read;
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
  // The channel delivers nothing after termination.
  EXPECT_FALSE(runtime.spawned.events->receive_for(2s)) << "the channel closes after the termination";

  const json launched = records().front();
  // The runtime gets the desktop flag and the resource root as arguments, and exactly three
  // environment entries: the agent, the artifact binding and the launch nonce.
  EXPECT_EQ(launched["arguments"], (json{"--desktop", "--resource-root", resource_root().string()}));
  EXPECT_EQ(launched["environment"],
            (json{{"QUENLARK_AGENT_HARNESS", "fabrin"},
                  {"QUENLARK_RUNTIME_ARTIFACT_BINDING", write_runtime_artifact_binding(runtime.plan.binding)},
                  {"QUENLARK_RUNTIME_LAUNCH_NONCE", runtime.plan.launch_nonce}}));
  EXPECT_EQ(launched["pid"], runtime.pid);
}

TEST_F(StandInLaunchTest, TheHostRefusesEveryBrokenAttestationARuntimeSends) {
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
    // The null address checks that the ready line still parses and reaches the attestation check
    // without one.
    auto runtime = launch({{"attestation", test.attestation}, {"url", nullptr}});
    const auto ready = first_runtime_line(runtime);
    ASSERT_TRUE(ready) << test.attestation;
    EXPECT_FALSE(ready->url) << test.attestation;
    const auto verified = verify_launch_attestation(ready->attestation, runtime.plan);
    // "(passed)" stands for success, so a case that wrongly passes fails the comparison with a
    // readable value.
    EXPECT_EQ(verified ? "(passed)" : verified.error(), test.error) << test.attestation;
  }
}

TEST_F(StandInLaunchTest, TheHostReadsTheRuntimesLinesInOrderAndItsExitCode) {
  const std::string split_line_start = R"({"contract":"quenlark.desktop-runtime.v1",)";
  // The first chunk ends mid-line. Its rest, and a line outside the contract, follow in the second
  // chunk.
  auto runtime = launch({{"before_ready", {split_line_start, "\"event\":\"recovering\"}\n{\"a\":1}\n"}},
                         {"url", "http://localhost:4000/"},
                         {"exit_after_ms", 200},
                         {"exit_code", 3}});
  const auto read = read_output(runtime);
  ASSERT_FALSE(read.refused);
  ASSERT_EQ(read.lines.size(), 3u);
  // The split halves come back as one line with its newline.
  EXPECT_EQ(read.lines[0], split_line_start + "\"event\":\"recovering\"}\n");
  EXPECT_EQ(parse_runtime_line(read.lines[0])->event, RuntimeLineEvent::recovering);
  // A line outside the contract is still returned by the buffer, so filtering it is left to
  // parsing.
  EXPECT_EQ(read.lines[1], "{\"a\":1}\n");
  EXPECT_EQ(parse_runtime_line(read.lines[2])->url, "http://localhost:4000/");
  ASSERT_TRUE(read.termination);
  EXPECT_EQ(read.termination->exit_code, 3);
  EXPECT_FALSE(read.termination->signal);
}

TEST_F(StandInLaunchTest, TheOutputBoundaryReadsALineOfExactlyItsSizeAndRefusesOneByteMore) {
  auto exact = launch({{"oversized_line_bytes", kRuntimeOutputBoundary}, {"send_ready", false}, {"exit_after_ms", 300}});
  const auto within = read_output(exact);
  EXPECT_FALSE(within.refused);
  ASSERT_EQ(within.lines.size(), 1u);
  EXPECT_EQ(within.lines[0].size(), kRuntimeOutputBoundary);

  auto oversized = launch({{"oversized_line_bytes", kRuntimeOutputBoundary + 1}, {"send_ready", false}, {"exit_after_ms", 300}});
  const auto beyond = read_output(oversized);
  ASSERT_TRUE(beyond.refused);
  // The refusal comes only after more than the boundary's worth of bytes has been appended, never
  // early.
  EXPECT_GT(beyond.bytes_when_refused, kRuntimeOutputBoundary) << "refused before the boundary was passed";
  EXPECT_TRUE(beyond.lines.empty());
}

TEST_F(StandInLaunchTest, TheShellReportsTheSignalThatEndedTheRuntime) {
  auto runtime = launch({{"crash_after_ms", 50}});
  const auto events = events_until_end(runtime);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->back().signal, SIGABRT);
  // Termination by a signal reports the signal and leaves the exit code empty.
  EXPECT_FALSE(events->back().exit_code) << "a runtime ended by a signal has no exit code";
}

}  // namespace
}  // namespace quenlark
