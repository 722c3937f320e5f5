/*
 * Checks the crash-record path from formatting to disk to the panic hook. `crash_source_file` cuts
 * a source path down to one file name. `format_crash_record` writes a fixed-key JSON record into a
 * caller's buffer and returns its length, or 0 when it does not fit. `write_crash_record` writes a
 * pending file and then renames it over the record. The death tests run the panic in a child
 * process, expect exit code 101 with exactly the failure line on stderr, and then read the record
 * file from the parent.
 */
#include <cstdlib>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/event_loop.h"
#include "core/panic.h"
#include "diagnostics/build_info.h"
#include "diagnostics/crash_record.h"
#include "diagnostics/panic_hook.h"
#include "diagnostics_fixture.h"
#include "fake/fifo.h"

namespace quenlark {
namespace {

using testing::read_text;
using testing::write_text;

TEST(CrashSourceFile, KeepsOnlyTheFinalName) {
  // Both slash kinds separate components, and trailing separators and "." are dropped. A path left
  // with nothing, only separators, "." or "..", or bytes that are not valid UTF-8 gives "unknown".
  // A well-formed multibyte UTF-8 name is kept as it is.
  const std::vector<std::pair<std::string, std::string_view>> cases{
      {"/work/src/diagnostics/panic_hook.cpp", "panic_hook.cpp"},
      {"C:\\build\\src\\diagnostics\\store.cpp", "store.cpp"},
      {"relative/mixed\\name.cpp", "name.cpp"},
      {"name.cpp", "name.cpp"},
      {"src/diagnostics/", "diagnostics"},
      {"src/file.cpp/.", "file.cpp"},
      {"", "unknown"},
      {"/", "unknown"},
      {"\\\\", "unknown"},
      {".", "unknown"},
      {"src/..", "unknown"},
      {"src/bad\xff.cpp", "unknown"},
      {"src/caf\xc3\xa9.cpp", "caf\xc3\xa9.cpp"},
      {"src/surrogate\xed\xa0\x80.cpp", "unknown"},
  };
  // Streaming the path names the failing case in the test output.
  for (const auto& [path, name] : cases) EXPECT_EQ(crash_source_file(path), name) << path;
}

// The expected bytes, with keys sorted at every level and kind, stage and status fixed. The
// placeholders follow that order, so column comes before file and line inside "source". Commit and
// arch come from the running build, so the expectation holds for whichever build runs the tests.
std::string expected_record(std::uint64_t recorded, std::string_view file, std::uint32_t line,
                            std::uint32_t column, std::uint64_t uptime) {
  return fmt::format(
      R"({{"build":{{"commit":"{}","version":"0.2.0-preview.31"}},"contract":"quenlark.desktop-diagnostics.v1",)"
      R"("kind":"panic","platform":{{"arch":"{}","os":"linux","webview":"webkitgtk"}},"recorded_unix_ms":{},)"
      R"("source":{{"column":{},"file":"{}","line":{}}},"stage":"native_host","status":"failed","uptime_ms":{}}})",
      source_revision(), build_architecture(), recorded, column, file, line, uptime);
}

// The buffer is one byte larger than `crash_record_limit` and is never cleared: only the returned
// length is read, so a return of 0 yields an empty string. The default times are used as
// recorded_unix_ms 1,765,000,000,000 and uptime_ms 1234.
std::string format_record(const PanicInfo& info, CrashTimes times = {1'765'000'000'000, 1234}) {
  std::array<char, crash_record_limit + 1> buffer;
  return std::string(buffer.data(), format_crash_record(buffer, times, info));
}

TEST(CrashRecordFormat, WritesTheNineKeysInByteOrder) {
  // The fields are message, file, line and column. Neither the message nor any directory of the
  // path may reach the record.
  const PanicInfo info{"secret message", "/home/me/src/diagnostics/event_log.cpp", 42, 7};
  const std::string record = format_record(info);
  EXPECT_EQ(record, expected_record(1'765'000'000'000, "event_log.cpp", 42, 7, 1234));
  EXPECT_EQ(record.find("secret"), std::string::npos);
  EXPECT_EQ(record.find("home"), std::string::npos);
  const auto parsed = parse_json_strict(record);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["build"], build_info());
  EXPECT_EQ((*parsed)["platform"], platform_info());
  // Re-serializing the parsed value gives the same bytes, so the record is already in compact,
  // sorted canonical form.
  EXPECT_EQ(to_compact_json(*parsed), record);
}

TEST(CrashRecordFormat, EscapesUnusualNamesAndRefusesWhatDoesNotFit) {
  const std::string record = format_record({"", "dir/we\"ird\x01.cpp", 1, 2});
  const auto parsed = parse_json_strict(record);
  ASSERT_TRUE(parsed) << record;
  EXPECT_EQ((*parsed)["source"]["file"], "we\"ird\x01.cpp");
  EXPECT_NE(record.find(R"("we\"ird\u0001.cpp")"), std::string::npos);
  // A null file pointer is recorded as "unknown".
  EXPECT_EQ(format_record({"", nullptr, 1, 2}), expected_record(1'765'000'000'000, "unknown", 1, 2, 1234));

  std::array<char, 100> small;
  // The record cannot fit in 100 bytes, so the function writes nothing usable and returns 0 rather
  // than a cut-off record.
  EXPECT_EQ(format_crash_record(small, {0, 0}, {"", "a.cpp", 1, 1}), 0u);
}

// Each test gets fresh record and pending paths inside its own temporary directory.
class CrashRecordFiles : public ::testing::Test {
 protected:
  std::filesystem::path record_path() const { return directory.root() / crash_record_name; }
  std::filesystem::path pending_path() const { return directory.root() / crash_pending_name; }
  void write(std::string_view record) {
    write_crash_record(record_path().c_str(), pending_path().c_str(), record);
  }
  testing::TemporaryDirectory directory;
};

TEST_F(CrashRecordFiles, TheLatestRecordReplacesTheEarlierOne) {
  // The leftover pending file is longer than the new record, so any bytes of the old file that
  // survive past the new text would show up.
  write_text(pending_path(), "left over from an earlier crash, longer than the new record");
  write("{\"first\":1}");
  write("{\"second\":2}");
  EXPECT_EQ(read_text(record_path()), "{\"second\":2}");
  // A successful rename leaves no pending file behind.
  EXPECT_FALSE(testing::exists(pending_path()));
}

TEST_F(CrashRecordFiles, ARefusedRenameLeavesTheRecordPending) {
  // A non-empty directory at the record path makes the rename fail, so the new record stays
  // readable in the pending file.
  std::filesystem::create_directories(record_path() / "occupied");
  write("{\"new\":1}");
  EXPECT_EQ(read_text(pending_path()), "{\"new\":1}");
  EXPECT_TRUE(std::filesystem::is_directory(record_path()));
}

TEST_F(CrashRecordFiles, AnUnwritablePendingFileLeavesTheOldRecord) {
  write_text(record_path(), "{\"old\":1}");
  // A directory at the pending path prevents writing it, so the old record must stay untouched.
  std::filesystem::create_directories(pending_path() / "occupied");
  write("{\"new\":1}");
  EXPECT_EQ(read_text(record_path()), "{\"old\":1}");
}

TEST_F(CrashRecordFiles, AFifoAtThePendingPathIsRefusedWithoutWaiting) {
  write_text(record_path(), "{\"old\":1}");
  ASSERT_TRUE(fake::make_fifo(pending_path()));
  // Opening a FIFO for writing blocks until a reader appears. The helper checks that the write
  // returns without anyone opening the other end.
  EXPECT_TRUE(fake::finishes_without_fifo_peer({pending_path()}, [&] { write("{\"new\":1}"); }));
  EXPECT_EQ(read_text(record_path()), "{\"old\":1}");
}

// Death tests run again in a fresh process, which must find the same directory.
std::filesystem::path scratch_directory(std::string_view name) {
  // `remove_all` clears records from earlier runs, so a stale file cannot pass the checks below.
  const auto path = std::filesystem::path(QUENLARK_BINARY_DIR) / "test-scratch" / name;
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  return path;
}

// Holding the line as a `std::string` lets `Eq` match the child's entire stderr, so a second
// printed line fails the test.
const std::string one_failure_line(native_failure_line);

TEST(PanicHookDeathTest, APanicLeavesTheCrashRecordAndOneLine) {
  // The "threadsafe" style re-executes the test binary instead of only forking, which the event
  // loop's and other threads in the child need.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto directory = scratch_directory("panic-record");
  // The parent brackets the child with `before` and `after`, which bounds the recorded wall time
  // and uptime.
  const std::uint64_t before = unix_ms(std::chrono::system_clock::now());
  // This is static so the capture-less lambda can set it. It is set only in the child, so the
  // parent checks the recorded line against a range instead of reading `where`.
  static std::source_location where;
  EXPECT_EXIT(
      {
        DiagnosticsStore store(std::chrono::steady_clock::now());
        if (!initialize_diagnostics(store, directory)) std::_Exit(1);
        EventLoop loop;
        loop.post([] {
          where = std::source_location::current();
          // The free text must be left out of the record, which carries only the location.
          panic("free text that must not be recorded", where);
        });
        loop.quit();
        loop.run();
      },
      ::testing::ExitedWithCode(101), ::testing::Eq(one_failure_line));
  const std::uint64_t after = unix_ms(std::chrono::system_clock::now());

  const std::string record = read_text(directory / crash_record_name);
  const auto parsed = parse_json_strict(record);
  ASSERT_TRUE(parsed) << record;
  const std::uint64_t recorded = (*parsed)["recorded_unix_ms"];
  const std::uint64_t uptime = (*parsed)["uptime_ms"];
  EXPECT_GE(recorded, before);
  EXPECT_LE(recorded, after);
  // Uptime is counted from the store created inside the child, which starts after `before`, so it
  // cannot exceed the time between `before` and `after`.
  EXPECT_LE(uptime, after - before);
  const std::uint32_t line = (*parsed)["source"]["line"];
  const std::uint32_t column = (*parsed)["source"]["column"];
  // The window runs from the test's opening line, 30 lines above this check, down to here. It
  // holds the `current()` call in the posted lambda.
  EXPECT_GT(line, static_cast<std::uint32_t>(__LINE__ - 30));
  EXPECT_LT(line, static_cast<std::uint32_t>(__LINE__));
  // With the parsed times and location plugged back in, every other byte must match: the path is
  // reduced to this file's name.
  EXPECT_EQ(record, expected_record(recorded, "crash_record_test.cpp", line, column, uptime));
  EXPECT_FALSE(testing::exists(directory / crash_pending_name));
}

TEST(PanicHookDeathTest, AnExceptionEscapingToTerminateGoesThroughTheHook) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto directory = scratch_directory("panic-terminate");
  EXPECT_EXIT(
      {
        install_terminate_handler();
        DiagnosticsStore store(std::chrono::steady_clock::now());
        if (!initialize_diagnostics(store, directory)) std::_Exit(1);
        std::thread([] { throw 3; }).join();
      },
      ::testing::ExitedWithCode(101), ::testing::Eq(one_failure_line));
  const auto parsed = parse_json_strict(read_text(directory / crash_record_name));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["source"]["file"], "panic.cpp");
}

TEST(PanicHookDeathTest, TheFirstInitializationKeepsTheCrashDirectory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto first = scratch_directory("panic-first");
  const auto second = scratch_directory("panic-second");
  EXPECT_EXIT(
      {
        DiagnosticsStore store(std::chrono::steady_clock::now());
        if (!initialize_diagnostics(store, first) || !initialize_diagnostics(store, second))
          std::_Exit(1);
        panic_and_exit("after a second initialization");
      },
      ::testing::ExitedWithCode(101), ::testing::Eq(one_failure_line));
  EXPECT_TRUE(testing::exists(first / crash_record_name));
  // The crash record stays in the first directory while the event log follows the second
  // initialization.
  EXPECT_FALSE(testing::exists(second / crash_record_name));
  EXPECT_TRUE(testing::exists(second / event_log_name));
}

TEST(PanicHookDeathTest, SimultaneousPanicsEachPrintOnceAndLeaveAWholeRecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto directory = scratch_directory("panic-concurrent");
  constexpr int threads = 8;
  constexpr int per_thread = 50;
  std::string lines;
  // Each of the 8 × 50 = 400 reports must print the line exactly once.
  for (int i = 0; i < threads * per_thread; ++i) lines += native_failure_line;
  EXPECT_EXIT(
      {
        DiagnosticsStore store(std::chrono::steady_clock::now());
        if (!initialize_diagnostics(store, directory)) std::_Exit(1);
        std::vector<std::jthread> panicking;
        for (int t = 0; t < threads; ++t)
          panicking.emplace_back([] {
            // `report_panic` returns instead of exiting, since the child reaches `_Exit(0)`. The
            // record's file is expected to be this test file.
            for (int i = 0; i < per_thread; ++i) report_panic("worker state poisoned");
          });
        panicking.clear();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::Eq(lines));
  const auto parsed = parse_json_strict(read_text(directory / crash_record_name));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["source"]["file"], "crash_record_test.cpp");
}

TEST(PanicHookDeathTest, WithoutDiagnosticsOnlyTheLineIsPrinted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_panic_hook(&record_panic);
        panic_and_exit("before diagnostics");
      },
      ::testing::ExitedWithCode(101), ::testing::Eq(one_failure_line));
}

}  // namespace
}  // namespace quenlark
