/*
 * Checks `record_diagnostic_event` and the pieces it relies on. Each event's kind, stage and
 * status must pass `is_diagnostic_token`, and `sanitize_details` filters its details. The event
 * then joins an in-memory history capped at 128. Once `initialize_diagnostics` has set a
 * directory, the event is also appended as one JSON line to events.jsonl, which rotates through .1
 * to .3 when the next line would push it past `event_log_rotation_bytes`. The file also covers
 * sidecar stderr classification and the build and platform details, all on a manual clock whose
 * wall time starts at 1,765,000,000,000 ms.
 */
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "diagnostics/build_info.h"
#include "diagnostics/diagnostic_tokens.h"
#include "diagnostics/diagnostics_store.h"
#include "diagnostics_fixture.h"
#include "fake/fifo.h"

namespace quenlark {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::TemporaryDirectory;
using testing::write_text;

std::vector<std::string> history_statuses(DiagnosticsStore& store) {
  std::vector<std::string> statuses;
  // The history lock is held for the whole loop.
  for (const DiagnosticEvent& event : *store.breadcrumbs.lock()) statuses.push_back(event.status);
  return statuses;
}

// A final piece with no newline is not returned, and a missing file reads as empty, giving no
// lines.
std::vector<std::string> log_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  const std::string text = read_text(file);
  // `feed` is the next newline, and `start` moves just past it.
  for (std::size_t start = 0, feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1)
    lines.push_back(text.substr(start, feed - start));
  return lines;
}

class EventLogTest : public ::testing::Test {
 protected:
  // Initializes and then forgets the start-up line, so each test sees only its own events.
  void start_logging() {
    ASSERT_TRUE(initialize_diagnostics(diagnostics.store, directory.root()));
    // Removing the file makes the next event start a fresh log.
    std::filesystem::remove(log_path());
  }
  std::filesystem::path log_path(std::string_view suffix = "") const {
    return directory.root() / (std::string(event_log_name) + std::string(suffix));
  }

  TemporaryDirectory directory;
  testing::StoreOnManualClock diagnostics;
};

TEST_F(EventLogTest, InitializationWritesTheStartupLineFirst) {
  // Advancing moves both clocks, so the line shows uptime_ms 250 and recorded_unix_ms
  // 1,765,000,000,250.
  diagnostics.clock.advance(250ms);
  // Missing parent directories are created.
  ASSERT_TRUE(initialize_diagnostics(diagnostics.store, directory.root() / "nested" / "diagnostics"));
  EXPECT_EQ(read_text(directory.root() / "nested" / "diagnostics" / "events.jsonl"),
            "{\"contract\":\"quenlark.desktop-diagnostics.v1\",\"recorded_unix_ms\":1765000000250,"
            "\"uptime_ms\":250,\"kind\":\"lifecycle\",\"stage\":\"native_startup\","
            "\"status\":\"started\",\"details\":{}}\n");
}

TEST_F(EventLogTest, LinesHaveTheirExactBytes) {
  start_logging();
  struct Case {
    std::string_view kind, stage, status;
    json details;
    std::string_view line;
  };
  // The keys inside details come out sorted (bytes, lines, truncated), while the event's own keys
  // keep their fixed order. A Windows path string is redacted.
  const std::vector<Case> cases{
      {"support", "bundle_export", "requested", json::object(),
       R"({"contract":"quenlark.desktop-diagnostics.v1","recorded_unix_ms":1765000000000,"uptime_ms":0,"kind":"support","stage":"bundle_export","status":"requested","details":{}})"},
      {"runtime", "sidecar_stderr", "warning", json{{"truncated", false}, {"bytes", 12}, {"lines", 1}},
       R"({"contract":"quenlark.desktop-diagnostics.v1","recorded_unix_ms":1765000000000,"uptime_ms":0,"kind":"runtime","stage":"sidecar_stderr","status":"warning","details":{"bytes":12,"lines":1,"truncated":false}})"},
      {"update", "check", "up_to_date", json{{"reason", "C:\\Users\\me"}, {"attempt", 2}},
       R"({"contract":"quenlark.desktop-diagnostics.v1","recorded_unix_ms":1765000000000,"uptime_ms":0,"kind":"update","stage":"check","status":"up_to_date","details":{"attempt":2,"reason":"[redacted]"}})"},
  };
  for (const Case& c : cases) record_diagnostic_event(diagnostics.store, c.kind, c.stage, c.status, c.details);
  const auto lines = log_lines(log_path());
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], cases[i].line);
}

TEST(DiagnosticTokens, AcceptOnlyShortLowerCaseWords) {
  // A token is 1 to 64 bytes of lower-case letters, digits and underscores.
  const std::vector<std::pair<std::string, bool>> cases{
      {"started", true},           {"up_to_date", true},  {"x", true},
      {std::string(64, 'a'), true}, {"a1_b2", true},       {"", false},
      {std::string(65, 'a'), false}, {"Started", false},   {"native-startup", false},
      {"a.b", false},              {"a b", false},        {"caf\xc3\xa9", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_diagnostic_token(text), expected) << text;
}

TEST_F(EventLogTest, EventsWithAnInvalidTokenAreDroppedSilently) {
  start_logging();
  const std::vector<std::array<std::string, 3>> cases{
      {"runtime", std::string(65, 's'), "started"},
      {"runtime", "sidecar_stderr", ""},
      {"Runtime", "sidecar_stderr", "started"},
      {"run-time", "sidecar_stderr", "started"},
  };
  for (const auto& [kind, stage, status] : cases)
    record_diagnostic_event(diagnostics.store, kind, stage, status, json::object());
  // Each invalid event is missing from both the history and the file. Only the startup event from
  // initialization remains, and the removed log is not created again.
  EXPECT_EQ(history_statuses(diagnostics.store), std::vector<std::string>{"started"});
  EXPECT_FALSE(testing::exists(log_path()));
}

TEST(SanitizeDetails, KeepsOnlyValuesThatCannotCarryFreeText) {
  // Keys that are not tokens ("Count") are dropped outright. Non-negative integers, booleans, null
  // and token strings are kept, and anything else is replaced by "[redacted]".
  const json details{{"Count", 1},   {"count", 3},          {"delta", -1},
                     {"ratio", 0.5}, {"ok", true},          {"none", nullptr},
                     {"reason", "timeout"}, {"message", "Disk full"}, {"nested", json::object()}};
  EXPECT_EQ(to_compact_json(sanitize_details(details)),
            R"({"count":3,"delta":"[redacted]","message":"[redacted]","nested":"[redacted]",)"
            R"("none":null,"ok":true,"ratio":"[redacted]","reason":"timeout"})");

  // Input that is not an object gives {}. Numbers parsed as floating point, such as 1e3 and 2.0,
  // are redacted, while the largest 64-bit unsigned integer is kept.
  const std::vector<std::pair<json, std::string>> cases{
      {json::array({1, 2}), "{}"},
      {"a string", "{}"},
      {nullptr, "{}"},
      {json::parse(R"({"big":18446744073709551615,"exp":1e3,"whole":2.0,"empty":""})"),
       R"({"big":18446744073709551615,"empty":"[redacted]","exp":"[redacted]","whole":"[redacted]"})"},
      {json{{"list", json::array()}, {"bad key", 1}, {"token", std::string(65, 'a')}},
       R"({"list":"[redacted]","token":"[redacted]"})"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(to_compact_json(sanitize_details(value)), expected);
}

TEST_F(EventLogTest, HistoryKeepsTheLatest128Events) {
  for (int count : {129, 1000}) {
    testing::StoreOnManualClock fresh;
    for (int i = 1; i <= count; ++i)
      record_diagnostic_event(fresh.store, "lifecycle", "close_flush", "s" + std::to_string(i), {});
    const auto statuses = history_statuses(fresh.store);
    ASSERT_EQ(statuses.size(), 128u);
    // The oldest events drop out first. For 1,000 events the first kept is s873, which is 1,000 −
    // 127.
    EXPECT_EQ(statuses.front(), "s" + std::to_string(count - 127));
    EXPECT_EQ(statuses.back(), "s" + std::to_string(count));
  }
}

TEST_F(EventLogTest, EventsBeforeInitializationReachOnlyTheHistory) {
  record_diagnostic_event(diagnostics.store, "lifecycle", "close_flush", "requested", {});
  ASSERT_TRUE(initialize_diagnostics(diagnostics.store, directory.root()));
  // The earlier event is kept in history only, and the file receives nothing but the startup line.
  EXPECT_EQ(history_statuses(diagnostics.store), (std::vector<std::string>{"requested", "started"}));
  ASSERT_EQ(log_lines(log_path()).size(), 1u);
  EXPECT_NE(log_lines(log_path())[0].find("\"status\":\"started\""), std::string::npos);
}

TEST_F(EventLogTest, PoisonedHistoryStillWritesTheFile) {
  start_logging();
  testing::poison(diagnostics.store.breadcrumbs);
  record_diagnostic_event(diagnostics.store, "lifecycle", "close_flush", "requested", {});
  // A poisoned history lock does not stop the line from reaching the file.
  EXPECT_EQ(log_lines(log_path()).size(), 1u);
}

// The next event's line, as it will be written.
std::string next_line(std::string_view status) {
  // The store's manual clock is never advanced, so these times and the empty details match what a
  // recording produces.
  DiagnosticEvent event{.recorded_unix_ms = 1'765'000'000'000, .kind = "lifecycle",
                        .stage = "close_flush", .status = std::string(status)};
  return write_event_log_line(event);
}

TEST_F(EventLogTest, RotatesOnlyWhenTheLineWouldPassTheThreshold) {
  start_logging();
  const std::size_t line = next_line("completed").size();
  // Exactly at the threshold: appended.
  write_text(log_path(), std::string(event_log_rotation_bytes - line - 1, 'x'));
  record_diagnostic_event(diagnostics.store, "lifecycle", "close_flush", "completed", {});
  EXPECT_EQ(std::filesystem::file_size(log_path()), event_log_rotation_bytes);
  EXPECT_FALSE(testing::exists(log_path(".1")));

  // One byte more: rotated first, the line starts the new log.
  write_text(log_path(), std::string(event_log_rotation_bytes - line, 'x'));
  record_diagnostic_event(diagnostics.store, "lifecycle", "close_flush", "completed", {});
  EXPECT_EQ(read_text(log_path()), next_line("completed") + "\n");
  EXPECT_EQ(std::filesystem::file_size(log_path(".1")), event_log_rotation_bytes - line);
}

TEST_F(EventLogTest, RotationShiftsEveryGenerationAndDropsTheOldest) {
  start_logging();
  for (std::string_view suffix : {"", ".1", ".2", ".3"})
    write_text(log_path(suffix), "old" + std::string(suffix) + std::string(event_log_rotation_bytes, 'x'));
  record_diagnostic_event(diagnostics.store, "lifecycle", "close_flush", "blocked", {});
  EXPECT_EQ(read_text(log_path()), next_line("blocked") + "\n");
  EXPECT_EQ(read_text(log_path(".1")).substr(0, 4), "oldx");
  EXPECT_EQ(read_text(log_path(".2")).substr(0, 5), "old.1");
  EXPECT_EQ(read_text(log_path(".3")).substr(0, 5), "old.2");
}

TEST_F(EventLogTest, ARotationThatCannotProceedWritesNothing) {
  start_logging();
  const std::string full(event_log_rotation_bytes, 'x');
  write_text(log_path(), full);
  write_text(log_path(".1"), "one");
  // A non-empty directory where the oldest log must be deleted.
  std::filesystem::create_directories(log_path(".3") / "held");
  record_diagnostic_event(diagnostics.store, "lifecycle", "close_flush", "timed_out", {});
  // A failed rotation moves nothing and appends nothing, but the event is still kept in history.
  EXPECT_EQ(read_text(log_path()), full);
  EXPECT_EQ(read_text(log_path(".1")), "one");
  EXPECT_FALSE(testing::exists(log_path(".2")));
  EXPECT_EQ(history_statuses(diagnostics.store).back(), "timed_out");

  // Once the obstacle is gone, the next event rotates.
  std::filesystem::remove_all(log_path(".3"));
  record_diagnostic_event(diagnostics.store, "lifecycle", "close_flush", "completed", {});
  EXPECT_EQ(read_text(log_path()), next_line("completed") + "\n");
  // With the oldest slot free, every file shifts: .1 becomes .2 and the new line starts the base
  // file.
  EXPECT_EQ(read_text(log_path(".2")), "one");
}

TEST_F(EventLogTest, ConcurrentEventsLeaveWholeLines) {
  start_logging();
  constexpr int threads = 8;
  constexpr int per_thread = 200;
  std::vector<std::jthread> writers;
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([this] {
      for (int i = 0; i < per_thread; ++i)
        record_diagnostic_event(diagnostics.store, "runtime", "sidecar_stderr", "message",
                                json{{"bytes", 4096}, {"lines", 256}, {"truncated", true}});
    });
  writers.clear();
  // The clock never moves, so every one of the 1,600 lines must equal this one byte for byte. Any
  // interleaved or torn line shows up as a mismatch.
  const std::string expected = write_event_log_line(diagnostics.store.breadcrumbs.lock()->back());
  std::size_t lines = 0;
  for (std::string_view suffix : {"", ".1", ".2", ".3"})
    for (const std::string& line : log_lines(log_path(suffix))) {
      ++lines;
      EXPECT_EQ(line, expected);
    }
  EXPECT_TRUE(testing::exists(log_path(".1")));
  // Rotation happened, yet the total is still 1,600, so no line was lost or pushed off the oldest
  // file.
  EXPECT_EQ(lines, static_cast<std::size_t>(threads * per_thread));
}

TEST_F(EventLogTest, InitializationErrors) {
  write_text(directory.root() / "occupied", "a file, not a directory");
  // A path through a regular file cannot be created and gives the general error. A poisoned
  // directory lock gives "unavailable" instead.
  EXPECT_EQ(initialize_diagnostics(diagnostics.store, directory.root() / "occupied" / "diagnostics").error(),
            "Quenlark could not initialize local diagnostics.");
  testing::poison(diagnostics.store.directory);
  EXPECT_EQ(initialize_diagnostics(diagnostics.store, directory.root()).error(),
            "Quenlark diagnostics are unavailable.");
}

TEST_F(EventLogTest, ASecondInitializationMovesTheLog) {
  start_logging();
  TemporaryDirectory other;
  ASSERT_TRUE(initialize_diagnostics(diagnostics.store, other.root()));
  record_diagnostic_event(diagnostics.store, "lifecycle", "close_flush", "requested", {});
  // Later events go to the new directory, next to that initialization's startup line, and no log
  // is written at the old path.
  EXPECT_EQ(log_lines(other.root() / event_log_name).size(), 2u);
  EXPECT_FALSE(testing::exists(log_path()));
}

TEST_F(EventLogTest, WallClockBeforeTheEpochRecordsZero) {
  diagnostics.clock.set_wall(WallInstant(-5s));
  record_diagnostic_event(diagnostics.store, "lifecycle", "close_flush", "requested", {});
  // A wall time before the epoch is recorded as 0 rather than wrapping around.
  EXPECT_EQ(diagnostics.store.breadcrumbs.lock()->back().recorded_unix_ms, 0u);
}

// A FIFO put where the log belongs would hold every recording thread at the log's lock for ever.
TEST_F(EventLogTest, AFifoInPlaceOfTheLogIsPassedOverAndTheEventKept) {
  start_logging();
  ASSERT_TRUE(fake::make_fifo(log_path()));
  EXPECT_TRUE(fake::finishes_without_fifo_peer({log_path()}, [&] {
    record_diagnostic_event(diagnostics.store, "support", "bundle_export", "requested", json::object());
  }));
  EXPECT_EQ(history_statuses(diagnostics.store).back(), "requested");
  // The event still reaches the history, and the FIFO is left in place rather than replaced.
  EXPECT_TRUE(std::filesystem::is_fifo(log_path()));
}

TEST(SidecarStderr, ClassifiesAndMeasuresChunks) {
  struct Case {
    std::string chunk;
    std::string_view status;
    std::string details;
  };
  const std::string invalid_utf8 = "\xff\xfe\xc3 fatal ERROR\xe2\x82";
  // A Traceback or "PANIC" gives crash, "failed" wins over "WARNING" to give error, and "warned"
  // gives warning. Bytes are capped at 4,096 with truncated set, and lines count newlines within
  // those bytes up to 256. So 4,000 letters plus 96 newlines fill the cap (96 lines), 300 newlines
  // give 256, and a "panic" beyond 4,096 bytes is never seen.
  const std::vector<Case> cases{
      {"Traceback (most recent call last)\nError: x\n", "crash", R"({"bytes":43,"lines":2,"truncated":false})"},
      {"WARNING: upload failed", "error", R"({"bytes":22,"lines":0,"truncated":false})"},
      {"PANIC", "crash", R"({"bytes":5,"lines":0,"truncated":false})"},
      {"we warned you", "warning", R"({"bytes":13,"lines":0,"truncated":false})"},
      {"ok", "message", R"({"bytes":2,"lines":0,"truncated":false})"},
      {std::string(4000, 'a') + std::string(100, '\n') + std::string(900, '\n'), "message",
       R"({"bytes":4096,"lines":96,"truncated":true})"},
      {std::string(300, '\n'), "message", R"({"bytes":300,"lines":256,"truncated":false})"},
      {invalid_utf8, "error", R"({"bytes":17,"lines":0,"truncated":false})"},
      {std::string(4096, 'x') + "panic", "message", R"({"bytes":4096,"lines":0,"truncated":true})"},
  };
  for (const Case& c : cases) {
    testing::StoreOnManualClock diagnostics;
    record_sidecar_stderr(diagnostics.store, c.chunk);
    auto history = diagnostics.store.breadcrumbs.lock();
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ(history->back().kind, "runtime");
    EXPECT_EQ(history->back().stage, "sidecar_stderr");
    EXPECT_EQ(history->back().status, c.status) << c.chunk.substr(0, 40);
    EXPECT_EQ(to_compact_json(history->back().details), c.details) << c.chunk.substr(0, 40);
  }
}

TEST(BuildAndPlatformInfo, DescribeThisBuild) {
  EXPECT_EQ(build_info()["version"], "0.2.0-preview.31");
  const std::string commit = build_info()["commit"];
  // A build without a known commit reports "unknown". Otherwise the commit is 40 lower-case hex
  // digits.
  EXPECT_TRUE(commit == "unknown" || is_lower_hex(commit, 40)) << commit;
  EXPECT_EQ(to_compact_json(platform_info()),
            R"({"arch":")" + std::string(build_architecture()) + R"(","os":"linux","webview":"webkitgtk"})");
  EXPECT_NE(build_architecture(), "unknown");
}

}  // namespace
}  // namespace quenlark
