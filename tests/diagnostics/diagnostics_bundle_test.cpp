/*
 * Checks `build_diagnostics_bundle` and the export path around it. A bundle joins the store's
 * breadcrumbs, lines from the event log and its rotated files, a validated last crash record, and
 * build, platform and runtime details into pretty-printed `contents`. Log lines are read from the
 * newest file back within per-line, per-file and total byte budgets. They come out in
 * chronological order, and any line that breaks the event format is dropped on its own.
 * `write_diagnostics_bundle_export` wraps the result with a contract and file name, and
 * `export_diagnostics_bundle` adds a caller check and records the request before building.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/build_info.h"
#include "diagnostics/crash_record.h"
#include "diagnostics/diagnostics_bundle.h"
#include "diagnostics_fixture.h"
#include "fake/fifo.h"
#include "shared/desktop_runtime.h"

namespace quenlark {
namespace {

using testing::write_text;

// A valid log line, padded with trailing white space to `length` bytes when asked.
std::string log_line(std::string_view status, std::size_t length = 0, std::string_view details = "{}") {
  // The keys follow the order the event log writes: contract, recorded_unix_ms, uptime_ms, kind,
  // stage, status, details.
  std::string line = R"({"contract":"quenlark.desktop-diagnostics.v1","recorded_unix_ms":1,"uptime_ms":2,)"
                     R"("kind":"support","stage":"bundle_export","status":")" +
                     std::string(status) + R"(","details":)" + std::string(details) + "}";
  // Trailing spaces are legal JSON white space, so a padded line still parses while reaching an
  // exact size. For example, `log_line("longest", 16'384)` is exactly 16,384 bytes before its
  // newline.
  if (line.size() < length) line.append(length - line.size(), ' ');
  return line;
}

std::string lines_of(const std::vector<std::string>& lines) {
  std::string text;
  // Every line gets a newline, so an empty entry produces a blank line.
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Details of `keys` short keys: little text that pretty-printing makes much longer.
std::string wide_details(std::size_t keys) {
  constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz";
  std::string details = "{";
  for (std::size_t i = 0; i < keys; ++i) {
    if (i > 0) details += ",";
    // Each key is three letters taken from the index in base 26. For example, i = 27 gives 27/676
    // = 0 → a, 27/26 = 1 → b, 27%26 = 1 → b, so "abb". Keys stay unique up to 17,576 of them, and
    // each one is 7 bytes of text.
    details += std::string("\"") + letters[i / 676 % 26] + letters[i / 26 % 26] + letters[i % 26] + "\":0";
  }
  return details + "}";
}

class DiagnosticsBundleTest : public ::testing::Test {
 protected:
  // Initializing writes the startup event, so every bundle starts with that one breadcrumb and log
  // line.
  void SetUp() override { ASSERT_TRUE(initialize_diagnostics(diagnostics.store, directory.root())); }

  std::filesystem::path log_path(std::string_view suffix = "") const {
    return directory.root() / (std::string(event_log_name) + std::string(suffix));
  }

  // Uses runtime generation 7. On failure it records a test failure and returns null, so later
  // indexing yields null instead of crashing.
  json bundle() {
    const auto exported = build_diagnostics_bundle(diagnostics.store, 7);
    EXPECT_TRUE(exported) << exported.error();
    if (!exported) return json();
    return json::parse(exported->contents);
  }

  std::vector<std::string> log_statuses() {
    std::vector<std::string> statuses;
    const json logs = bundle()["logs"];
    for (const json& event : logs) statuses.push_back(event["status"]);
    return statuses;
  }

  // Puts raw text at the crash record path and returns what the bundle makes of it.
  json last_crash(std::string_view record) {
    write_text(directory.root() / crash_record_name, record);
    return bundle()["last_crash"];
  }

  testing::TemporaryDirectory directory;
  testing::StoreOnManualClock diagnostics;
};

TEST_F(DiagnosticsBundleTest, ExportRecordAndBundleText) {
  const auto exported = build_diagnostics_bundle(diagnostics.store, 7);
  ASSERT_TRUE(exported);
  const std::string written = write_diagnostics_bundle_export(*exported);
  // The export wrapper serializes contract, filename and contents in that order. The file name
  // carries the manual clock's 1,765,000,000,000 ms, and the contents are indented by two spaces
  // with "breadcrumbs" as the first sorted key.
  EXPECT_EQ(written.rfind(R"({"contract":"quenlark.desktop-diagnostics-bundle.v1",)"
                          R"("filename":"quenlark-diagnostics-1765000000000.json","contents":"{\n  \"breadcrumbs\": [\n)",
                          0),
            0u)
      << written.substr(0, 200);
  const std::string& contents = exported->contents;
  // "runtime" sorts last, and the contents end at the closing brace with no trailing newline.
  const std::string tail = "  \"runtime\": {\n    \"engine\": \"webkitgtk\",\n    \"generation\": 7\n  }\n}";
  ASSERT_GE(contents.size(), tail.size());
  EXPECT_EQ(contents.substr(contents.size() - tail.size()), tail);

  const json parsed = json::parse(contents);
  EXPECT_EQ(parsed["contract"], "quenlark.desktop-diagnostics-bundle.v1");
  EXPECT_EQ(parsed["generated_unix_ms"], 1'765'000'000'000u);
  EXPECT_EQ(parsed["build"], build_info());
  EXPECT_EQ(parsed["platform"], platform_info());
  // With no crash record file, last_crash is null.
  EXPECT_TRUE(parsed["last_crash"].is_null());
  ASSERT_EQ(parsed["breadcrumbs"].size(), 1u);
  EXPECT_EQ(parsed["breadcrumbs"][0], write_diagnostic_event(diagnostics.store.breadcrumbs.lock()->front()));
  // The log file holds only the startup line, so logs and breadcrumbs are the same list.
  EXPECT_EQ(parsed["logs"], parsed["breadcrumbs"]);
}

TEST_F(DiagnosticsBundleTest, LogLinesThatBreakTheRulesAreSkipped) {
  const std::string good = log_line("good");
  // Replaces the first match in the good line, so each case breaks exactly one rule.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string line = good;
    return line.replace(line.find(from), from.size(), to);
  };
  // The extra key, the negative, fractional and exponent numbers, the upper-case kind, missing
  // details, the foreign contract, the duplicate key, the half line and the non-JSON line are each
  // skipped. A trailing carriage return still counts as a good line.
  write_text(log_path(), lines_of({
                             log_line("first"),
                             with("\"details\":{}", "\"details\":{},\"extra\":1"),
                             with("\"recorded_unix_ms\":1", "\"recorded_unix_ms\":-1"),
                             with("\"recorded_unix_ms\":1", "\"recorded_unix_ms\":1.5"),
                             with("\"uptime_ms\":2", "\"uptime_ms\":2e0"),
                             with("\"kind\":\"support\"", "\"kind\":\"Support\""),
                             with(",\"details\":{}", ""),
                             with("\"contract\":\"quenlark.desktop-diagnostics.v1\"", "\"contract\":\"other.v1\""),
                             with("\"details\":{}", "\"details\":{},\"details\":{}"),
                             good.substr(0, good.size() / 2),
                             "not json",
                             log_line("middle", 0, R"({"path":"/home/me/file","count":4})"),
                             log_line("last") + "\r",
                         }));
  const json logs = bundle()["logs"];
  ASSERT_EQ(logs.size(), 3u) << logs.dump();
  EXPECT_EQ(logs[0]["status"], "first");
  // Details are sanitized again on reading: the path string becomes "[redacted]" and the count is
  // kept.
  EXPECT_EQ(logs[1]["details"], json::parse(R"({"count":4,"path":"[redacted]"})"));
  EXPECT_EQ(logs[2]["status"], "last");
}

TEST_F(DiagnosticsBundleTest, LinesAreBoundedByLength) {
  // The line limit is 16,384 bytes without the newline. The 16,385-byte line and the blank line
  // are both dropped.
  write_text(log_path(), lines_of({log_line("longest", 16'384), log_line("too_long", 16'385), ""}));
  EXPECT_EQ(log_statuses(), std::vector<std::string>{"longest"});
}

TEST_F(DiagnosticsBundleTest, ReadingStopsWhenTheBudgetIsUsedUpExactly) {
  // 15 lines of 16 KiB per file stay under the file limit; 32 of them are the whole budget.
  std::vector<std::string> fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back(log_line("full", 16'384));
  write_text(log_path(), lines_of(fifteen));
  write_text(log_path(".1"), lines_of(fifteen));
  write_text(log_path(".2"), lines_of({log_line("beyond"), log_line("taken", 16'384), log_line("taken", 16'384)}));
  write_text(log_path(".3"), lines_of({log_line("beyond")}));
  const auto statuses = log_statuses();
  // After 30 full lines, 32,768 bytes remain, and the two "taken" lines use them up. That leaves
  // no room for even the small "beyond" lines, which the reader must pass over.
  EXPECT_EQ(statuses.size(), 32u);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "beyond"), 0);
}

TEST_F(DiagnosticsBundleTest, ALineThatNoLongerFitsGivesWayToShorterOlderOnes) {
  std::vector<std::string> fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back(log_line("full", 16'384));
  write_text(log_path(), lines_of(fifteen));
  write_text(log_path(".1"), lines_of(fifteen));
  // 32,768 bytes left: 16,384 + 16,000 fit, the next 16,384 does not, 200 and 100 still do.
  write_text(log_path(".2"), lines_of({log_line("small", 200), log_line("skipped", 16'384),
                                       log_line("medium", 16'000), log_line("large", 16'384)}));
  write_text(log_path(".3"), lines_of({log_line("over", 150), log_line("tiny", 100)}));
  // The trace continues: after "medium", 384 bytes remain, and after "small", 184. In the last
  // file, "tiny" leaves 84, so the 150-byte "over" is dropped.
  const auto statuses = log_statuses();
  ASSERT_EQ(statuses.size(), 34u);
  // Output is chronological: the older file comes first, and each file's lines stay in their
  // written order.
  EXPECT_EQ(std::vector<std::string>(statuses.begin(), statuses.begin() + 4),
            (std::vector<std::string>{"tiny", "small", "medium", "large"}));
}

TEST_F(DiagnosticsBundleTest, LogsAreChronologicalAcrossFilesAndOversizedFilesAreSkipped) {
  write_text(log_path(".3"), lines_of({log_line("g3")}));
  write_text(log_path(".2"), lines_of({log_line("g2a"), log_line("g2b")}));
  std::vector<std::string> oversized;
  // 2,000 lines of 151 bytes are 302,000 bytes, over the 262,144-byte file limit. The whole file
  // is skipped rather than read in part.
  for (int i = 0; i < 2000; ++i) oversized.push_back(log_line("hidden", 150));
  write_text(log_path(".1"), lines_of(oversized));
  ASSERT_GT(std::filesystem::file_size(log_path(".1")), 262'144u);
  write_text(log_path(), lines_of({log_line("g0")}));
  EXPECT_EQ(log_statuses(), (std::vector<std::string>{"g3", "g2a", "g2b", "g0"}));
}

TEST_F(DiagnosticsBundleTest, UnreadableLogFilesAreSkipped) {
  std::filesystem::remove(log_path());
  // A directory at the newest log path cannot be read as a file, so it is skipped and the older
  // file is still used.
  std::filesystem::create_directories(log_path());
  write_text(log_path(".1"), lines_of({log_line("kept")}));
  EXPECT_EQ(log_statuses(), std::vector<std::string>{"kept"});
}

TEST_F(DiagnosticsBundleTest, FifosInPlaceOfTheLogsAndTheCrashRecordAreSkipped) {
  write_text(log_path(".1"), lines_of({log_line("older")}));
  std::filesystem::remove(log_path());
  ASSERT_TRUE(fake::make_fifo(log_path()));
  ASSERT_TRUE(fake::make_fifo(directory.root() / crash_record_name));
  json exported;
  // Reading a FIFO with no writer would block, so the helper checks that the bundle is built
  // without anyone opening the other end.
  EXPECT_TRUE(fake::finishes_without_fifo_peer({log_path(), directory.root() / crash_record_name},
                                               [&] { exported = bundle(); }));
  EXPECT_EQ(exported["logs"].size(), 1u);
  EXPECT_TRUE(exported["last_crash"].is_null());
}

TEST_F(DiagnosticsBundleTest, CrashRecordsAreValidatedAndRebuilt) {
  const std::string commit(40, 'a');
  // The helper adds an extra key and uses a foreign platform, stage and status.
  auto record = [&](std::string_view build, std::string_view kind = "panic",
                    std::string_view source = R"({"column":7,"file":"event_log.cpp","line":42})") {
    return std::string(R"({"build":)") + std::string(build) +
           R"(,"contract":"quenlark.desktop-diagnostics.v1","kind":")" + std::string(kind) +
           R"(","platform":{"arch":"arm","os":"windows","webview":"webview2"},"recorded_unix_ms":5,)"
           R"("source":)" + std::string(source) + R"(,"stage":"x","status":"y","uptime_ms":6,"extra":1})";
  };
  const std::string valid_build = R"({"commit":")" + commit + R"(","version":"0.2.0-preview.31"})";
  // The rebuilt crash keeps build, kind, source and both times. It drops the extra key, replaces
  // the platform with this build's `platform_info()`, and fixes stage and status to native_host
  // and failed.
  const json expected{
      {"build", {{"commit", commit}, {"version", "0.2.0-preview.31"}}},
      {"contract", "quenlark.desktop-diagnostics.v1"},
      {"kind", "panic"},
      {"platform", platform_info()},
      {"recorded_unix_ms", 5},
      {"source", {{"column", 7}, {"file", "event_log.cpp"}, {"line", 42}}},
      {"stage", "native_host"},
      {"status", "failed"},
      {"uptime_ms", 6},
  };
  EXPECT_EQ(last_crash(record(valid_build)), expected);

  // A bad source only nulls "source", while problems with the build, kind, parsing or size null
  // the whole crash. A commit must be "unknown" or 40 hex digits of either case, and a version of
  // up to 64 bytes may be empty or hold "+" and "-". A file must be a bare name of at most 80
  // bytes, and a line must not be negative.
  json without_source = expected;
  without_source["source"] = nullptr;
  struct Case {
    std::string name;
    std::string record;
    json expected;
  };
  const std::vector<Case> cases{
      {"unknown commit", record(R"({"commit":"unknown","version":""})"),
       [&] { json e = expected; e["build"] = {{"commit", "unknown"}, {"version", ""}}; return e; }()},
      {"upper-case commit", record(R"({"commit":")" + std::string(40, 'F') + R"(","version":"1.0+b-2"})"),
       [&] { json e = expected; e["build"] = {{"commit", std::string(40, 'F')}, {"version", "1.0+b-2"}}; return e; }()},
      {"slash in file", record(valid_build, "panic", R"({"column":7,"file":"src/a.cpp","line":42})"), without_source},
      {"81-byte file", record(valid_build, "panic", R"({"column":7,"file":")" + std::string(81, 'a') + R"(","line":42})"), without_source},
      {"negative line", record(valid_build, "panic", R"({"column":7,"file":"a.cpp","line":-1})"), without_source},
      {"source not an object", record(valid_build, "panic", "\"a.cpp\""), without_source},
      {"39-digit commit", record(R"({"commit":")" + std::string(39, 'a') + R"(","version":"1"})"), nullptr},
      {"version with a space", record(R"({"commit":"unknown","version":"1 0"})"), nullptr},
      {"65-byte version", record(R"({"commit":"unknown","version":")" + std::string(65, '1') + "\"}"), nullptr},
      {"other kind", record(valid_build, "abort"), nullptr},
      {"empty", "", nullptr},
      {"malformed", "{\"build\":", nullptr},
      {"too large", record(valid_build) + std::string(65'536, ' '), nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(last_crash(c.record), c.expected) << c.name;

  const std::string at_limit = record(valid_build);
  // Padding to exactly 65,536 bytes is still accepted, so the size limit is inclusive. One byte
  // more is refused in the "too large" case.
  EXPECT_EQ(last_crash(at_limit + std::string(65'536 - at_limit.size(), ' ')), expected);
}

TEST_F(DiagnosticsBundleTest, UnavailableStateFails) {
  testing::StoreOnManualClock uninitialized;
  EXPECT_EQ(build_diagnostics_bundle(uninitialized.store, 0).error(), "Quenlark diagnostics are not ready.");

  // Poisoning lasts for the rest of the test. Either poisoned lock gives the "unavailable" error,
  // unlike the "not ready" error of a store that was never initialized.
  testing::poison(diagnostics.store.breadcrumbs);
  EXPECT_EQ(build_diagnostics_bundle(diagnostics.store, 0).error(), "Quenlark diagnostics are unavailable.");
  testing::poison(diagnostics.store.directory);
  EXPECT_EQ(build_diagnostics_bundle(diagnostics.store, 0).error(), "Quenlark diagnostics are unavailable.");
}

TEST_F(DiagnosticsBundleTest, FullLogsGiveWayToStayWithinTheBoundary) {
  // Every file as full as the budget allows, with details that pretty-print to over twice
  // their size: the bundle would pass 1 MiB with every log line in it.
  const std::string details = wide_details(1'900);
  for (std::string_view suffix : {".2", ".1", ""}) {
    std::vector<std::string> lines;
    for (int i = 0; i < 16; ++i) lines.push_back(log_line(suffix.empty() ? "newest" : "older", 0, details));
    write_text(log_path(suffix), lines_of(lines));
    ASSERT_LE(std::filesystem::file_size(log_path(suffix)), 262'144u);
  }
  const auto exported = build_diagnostics_bundle(diagnostics.store, 0);
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_LE(exported->contents.size(), BundleLimits::bundle_text);
  // Lines are given up only as far as needed, so the result ends within 40,000 bytes below the
  // boundary rather than far short of it.
  EXPECT_GT(exported->contents.size(), BundleLimits::bundle_text - 40'000);
  const json logs = json::parse(exported->contents)["logs"];
  ASSERT_FALSE(logs.empty());
  EXPECT_LT(logs.size(), 34u);
  // The oldest lines go first, so the newest file's lines remain at the end.
  EXPECT_EQ(logs.back()["status"], "newest");
}

TEST_F(DiagnosticsBundleTest, ABundleThatCannotFitFails) {
  // 128 breadcrumbs, the history's full size, each with 600 keys of details are too much for the
  // boundary. The export fails with its own error instead of going over.
  const json details = json::parse(wide_details(600));
  for (int i = 0; i < 128; ++i)
    record_diagnostic_event(diagnostics.store, "support", "bundle_export", "requested", details);
  EXPECT_EQ(build_diagnostics_bundle(diagnostics.store, 0).error(),
            "Quenlark diagnostics exceeded their export boundary.");
}

class ExportCommandTest : public ::testing::Test {
 protected:
  // A runtime with its own store, never initialized until a test does so.
  DesktopRuntime desktop{std::chrono::steady_clock::now(), std::chrono::steady_clock::now()};
  testing::TemporaryDirectory directory;
  CallerCheck allowed = [] { return ok(); };
};

TEST_F(ExportCommandTest, ARefusedCallerRecordsNothing) {
  const CallerCheck refused = [] { return Status(fail("This command is unavailable from this security principal.")); };
  EXPECT_EQ(export_diagnostics_bundle(desktop, refused).error(),
            "This command is unavailable from this security principal.");
  // A refused caller gets the check's error unchanged, and the request is not recorded in history.
  EXPECT_TRUE(desktop.diagnostics_store.breadcrumbs.lock()->empty());
}

TEST_F(ExportCommandTest, BeforeInitializationTheRequestIsStillRecorded) {
  // The request reaches the history even though the bundle then fails as not ready.
  EXPECT_EQ(export_diagnostics_bundle(desktop, allowed).error(), "Quenlark diagnostics are not ready.");
  EXPECT_EQ(desktop.diagnostics_store.breadcrumbs.lock()->back().stage, "bundle_export");
}

TEST_F(ExportCommandTest, TheRequestIsTheNewestEventOfItsOwnBundle) {
  ASSERT_TRUE(initialize_diagnostics(desktop.diagnostics_store, directory.root()));
  desktop.launch_generation = 3;
  const auto written = export_diagnostics_bundle(desktop, allowed);
  ASSERT_TRUE(written) << written.error();
  // `ordered_json` keeps insertion order, so the compact dump must start with contract and then
  // filename.
  const ordered_json& result = *written;
  EXPECT_EQ(to_compact_json(result).rfind(R"({"contract":"quenlark.desktop-diagnostics-bundle.v1","filename":")", 0), 0u);
  const json bundle = json::parse(result["contents"].get<std::string>());
  // The request is both the last breadcrumb and the last log line, so it is recorded and written
  // before the bundle reads history and logs.
  EXPECT_EQ(bundle["breadcrumbs"].back()["status"], "requested");
  EXPECT_EQ(bundle["logs"].back()["stage"], "bundle_export");
  EXPECT_EQ(bundle["runtime"]["generation"], 3);
  const std::string filename = result["filename"];
  EXPECT_EQ(filename.rfind("quenlark-diagnostics-", 0), 0u);
  EXPECT_EQ(filename.substr(filename.size() - 5), ".json");
}

}  // namespace
}  // namespace quenlark
