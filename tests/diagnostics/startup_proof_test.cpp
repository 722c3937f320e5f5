/*
 * Exercises record_startup_proof. When startup_proof_variable names a path, it merges a startup
 * milestone into a JSON proof there and returns whether it wrote. Time moves only through the
 * ProofHost's manual clock, so elapsed_ms values are exact. Whole files are compared against
 * expected_proof and milestone_entry, which rebuild the two-space indented layout. Other cases pin
 * how a stored file is read back, either strictly as an object or as a positional list, and which
 * paths and stored records are refused with the file left alone. They also pin how
 * merge_startup_milestone orders equal times, and that links, fifos and failed writes leave a
 * readable proof.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "core/panic.h"
#include "diagnostics/build_info.h"
#include "diagnostics/startup_proof.h"
#include "proof_fixture.h"

namespace quenlark {
namespace {

using namespace std::chrono_literals;
using testing::ProofHost;
using testing::read_text;
using testing::write_text;

// The two milestones these tests report; a proof holding both has status passed.
constexpr const char* kRuntimeReady = "runtime_ready";
constexpr const char* kAuthScreen = "auth_screen_interactive";

// Rebuilds the whole proof in its fixed key order. Platform is always linux and architecture comes
// from build_architecture(); the milestones array arrives already formatted.
std::string expected_proof(std::uint32_t pid, std::string_view status, std::string_view milestones) {
  return fmt::format(
      "{{\n"
      "  \"contract\": \"quenlark.visual-startup.v1\",\n"
      "  \"status\": \"{}\",\n"
      "  \"platform\": \"linux\",\n"
      "  \"architecture\": \"{}\",\n"
      "  \"host_pid\": {},\n"
      "  \"milestones\": {}\n"
      "}}",
      status, build_architecture(), pid, milestones);
}

// One array element, indented to sit inside milestones. Callers join entries with ",\n" and wrap
// them in "[\n" and "\n  ]".
std::string milestone_entry(std::string_view id, std::uint64_t elapsed_ms) {
  return fmt::format("    {{\n      \"id\": \"{}\",\n      \"elapsed_ms\": {}\n    }}", id, elapsed_ms);
}

// Fixture in which path() is the default proof location inside the host's directory, and report()
// records a milestone against that same host.
class StartupProofTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return host.directory / "startup-proof.json"; }
  // The report reads this host's clock and desktop runtime, so advancing host.clock changes the
  // elapsed time it records.
  Result<bool> report(std::string_view milestone) {
    return record_startup_proof(host.desktop, host.clock, milestone);
  }

  ProofHost host;
};

TEST_F(StartupProofTest, UnsetVariableTouchesNothing) {
  // With the variable unset, every report succeeds with false, even for an unknown milestone, and
  // the directory stays empty.
  fake::ScopedVariable unset(startup_proof_variable, std::nullopt);
  for (const char* milestone : {kRuntimeReady, kAuthScreen, "no_such_milestone"}) {
    auto result = report(milestone);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result) << milestone;
  }
  EXPECT_TRUE(std::filesystem::is_empty(host.directory.root()));
}

TEST_F(StartupProofTest, WritesTheRecordByteForByteAndPassesWithBothMilestones) {
  fake::ScopedVariable variable(startup_proof_variable, path().string());
  host.clock.advance(812ms);
  // 812 ms after the host started, the first milestone is stored with status in_progress and a
  // single entry.
  ASSERT_EQ(report(kRuntimeReady), Result<bool>(true));
  EXPECT_EQ(read_text(path()),
            expected_proof(host.pid, "in_progress", "[\n" + milestone_entry(kRuntimeReady, 812) + "\n  ]"));

  // elapsed_ms is measured from the host's start, not from the previous report, so 812 + 700 gives
  // 1512 and the status becomes passed.
  host.clock.advance(700ms);
  ASSERT_EQ(report(kAuthScreen), Result<bool>(true));
  EXPECT_EQ(read_text(path()),
            expected_proof(host.pid, "passed",
                           "[\n" + milestone_entry(kRuntimeReady, 812) + ",\n" + milestone_entry(kAuthScreen, 1512) +
                               "\n  ]"));
}

// The file is replaced through a sibling; that sibling must fit wherever the proof's name does.
TEST_F(StartupProofTest, NamesUpToTheLongestAFileMayHaveAreWritten) {
  // Names of 240 and 255 bytes; both reports must succeed at each length, which is where the
  // replacement sibling's name is tested.
  for (const std::size_t length : {240u, 255u}) {
    const auto long_path = host.directory / (std::string(length - 5, 'p') + ".json");
    fake::ScopedVariable variable(startup_proof_variable, long_path.string());
    ASSERT_EQ(report(kRuntimeReady), Result<bool>(true)) << length;
    ASSERT_EQ(report(kAuthScreen), Result<bool>(true)) << length;
    EXPECT_NE(read_text(long_path).find("\"passed\""), std::string::npos) << length;
  }
  // Only the two proofs remain, so no sibling stays beside them.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(host.directory.root()), {}), 2);
}

TEST_F(StartupProofTest, KeepsTheEarlierTimeOfARepeatedMilestoneAndStillRewrites) {
  fake::ScopedVariable variable(startup_proof_variable, path().string());
  // A report that reached the lock after a later one stored 900 ms; the extra field shows
  // whether the file was rewritten.
  write_text(path(), fmt::format(R"({{"contract":"quenlark.visual-startup.v1","status":"passed","platform":"p",)"
                                 R"("architecture":"a","host_pid":{},"extra":1,)"
                                 R"("milestones":[{{"id":"auth_screen_interactive","elapsed_ms":900}}]}})",
                                 host.pid));
  host.clock.advance(700ms);
  // 700 ms is earlier than the stored 900, so 700 is kept, and the rewrite drops the unknown extra
  // field.
  ASSERT_EQ(report(kAuthScreen), Result<bool>(true));
  host.clock.advance(500ms);
  // At 1200 ms the repeat is later than the stored 700, so the time stays unchanged, yet the
  // report still returns true and rewrites.
  ASSERT_EQ(report(kAuthScreen), Result<bool>(true));
  const std::string text = read_text(path());
  EXPECT_NE(text.find("\"elapsed_ms\": 700"), std::string::npos) << text;
  EXPECT_EQ(text.find("900"), std::string::npos) << text;
  EXPECT_EQ(text.find("extra"), std::string::npos) << text;
  // The stored texts stay as they were; only the status is worked out again.
  EXPECT_NE(text.find("\"platform\": \"p\""), std::string::npos) << text;
  // The stored status said passed, but the rewritten status is in_progress because only
  // auth_screen_interactive is present.
  EXPECT_NE(text.find("\"status\": \"in_progress\""), std::string::npos) << text;
}

// Merging runtime_ready at 400 after auth_screen_interactive at 900 puts it first, since entries
// are ordered by time; holding both gives passed.
TEST(StartupProofMerge, OrdersByTimeAndKeepsEarlierEntriesFirstAmongEqualTimes) {
  StartupProof proof = new_startup_proof(7);
  merge_startup_milestone(proof, kAuthScreen, 900);
  merge_startup_milestone(proof, kRuntimeReady, 400);
  ASSERT_EQ(proof.milestones.size(), 2u);
  EXPECT_EQ(proof.milestones[0].id, kRuntimeReady);
  EXPECT_EQ(proof.status, "passed");

  StartupProof tied = new_startup_proof(7);
  tied.milestones = {{"custom", 500}, {kAuthScreen, 500}};
  // At an equal 500 ms the new entry goes after those already present, so the order stays custom,
  // auth_screen_interactive, runtime_ready.
  merge_startup_milestone(tied, kRuntimeReady, 500);
  ASSERT_EQ(tied.milestones.size(), 3u);
  EXPECT_EQ(tied.milestones[0].id, "custom");
  EXPECT_EQ(tied.milestones[1].id, kAuthScreen);
  EXPECT_EQ(tied.milestones[2].id, kRuntimeReady);
}

TEST_F(StartupProofTest, PathsThatCannotHoldTheProof) {
  host.directory.directory("a-directory");
  const struct {
    std::string value;
    std::string error;
  } cases[] = {
      {"", "the startup proof path must be absolute"},
      {"relative/proof.json", "the startup proof path must be absolute"},
      {"/", "the startup proof path has no parent"},
      {"//", "the startup proof path has no parent"},
      {(host.directory / "missing" / "proof.json").string(), "the startup proof directory does not exist"},
  };
  for (const auto& row : cases) {
    fake::ScopedVariable variable(startup_proof_variable, row.value);
    // Comparing against Result<bool>(fail(...)) matches the whole error text, so each message must
    // be exact, and each refusal is an error rather than false.
    EXPECT_EQ(report(kRuntimeReady), Result<bool>(fail(row.error))) << row.value;
  }
  // A directory at the path counts as no file; putting the record there fails with the system's
  // own words, and the directory stays.
  fake::ScopedVariable variable(startup_proof_variable, (host.directory / "a-directory").string());
  // A directory path passes every path check and fails only when the record is put there, with a
  // one-line system message.
  auto result = report(kRuntimeReady);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  EXPECT_EQ(result.error().find('\n'), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(host.directory / "a-directory"));
}

TEST_F(StartupProofTest, RefusesAnotherProcessOrContractAndLeavesTheFile) {
  fake::ScopedVariable variable(startup_proof_variable, path().string());
  // The first record differs only in host_pid and the second only in its contract version; both
  // must be refused with one message.
  const std::string others[] = {
      fmt::format(R"({{"contract":"quenlark.visual-startup.v1","status":"in_progress","platform":"linux",)"
                  R"("architecture":"x86_64","host_pid":{},"milestones":[]}})",
                  host.pid + 1),
      fmt::format(R"({{"contract":"quenlark.visual-startup.v2","status":"in_progress","platform":"linux",)"
                  R"("architecture":"x86_64","host_pid":{},"milestones":[]}})",
                  host.pid),
  };
  for (const std::string& stored : others) {
    write_text(path(), stored);
    EXPECT_EQ(report(kRuntimeReady), Result<bool>(fail("the startup proof belongs to another contract or process")));
    // The refusal keeps the stored bytes exactly.
    EXPECT_EQ(read_text(path()), stored);
  }
}

// Each stored record must fail with a one-line error that starts with the fixed prefix and, where
// names is set, names the offending key; an empty names matches any text. The cases include a
// missing status, a repeated host_pid, and a host_pid that is negative, fractional, in exponent
// form or one past the uint32_t range. They also include an elapsed_ms that is negative,
// fractional, past the uint64_t range or a string, plus a list of the wrong length, trailing data,
// empty text and null.
TEST_F(StartupProofTest, ReadsStoredRecordsStrictly) {
  fake::ScopedVariable variable(startup_proof_variable, path().string());
  // Builds an otherwise valid v1 record from the given pid and elapsed text, with extra inserted
  // just before milestones.
  const auto record = [&](std::string_view pid, std::string_view elapsed, std::string_view extra = "") {
    return fmt::format(R"({{"contract":"quenlark.visual-startup.v1","status":"in_progress","platform":"linux",)"
                       R"("architecture":"x86_64","host_pid":{},{}"milestones":[{{"id":"x","elapsed_ms":{}}}]}})",
                       pid, extra, elapsed);
  };
  const std::string pid = std::to_string(host.pid);
  const struct {
    std::string stored;
    std::string names;
  } invalid[] = {
      {fmt::format(R"({{"contract":"quenlark.visual-startup.v1","platform":"linux","architecture":"x86_64",)"
                   R"("host_pid":{},"milestones":[]}})",
                   pid),
       "status"},
      {record(pid, "1", fmt::format(R"("host_pid":{},)", pid)), "host_pid"},
      {record("-1", "1"), "host_pid"},
      {record("1.0", "1"), "host_pid"},
      {record("1e3", "1"), "host_pid"},
      {record("4294967296", "1"), "host_pid"},
      {record(pid, "-5"), "elapsed_ms"},
      {record(pid, "2.5"), "elapsed_ms"},
      {record(pid, "18446744073709551616"), ""},
      {record(pid, "\"5\""), "elapsed_ms"},
      {fmt::format(R"(["quenlark.visual-startup.v1","in_progress","linux","x86_64",{}])", pid), "length"},
      {record(pid, "1") + " {}", ""},
      {"", ""},
      {"null", ""},
  };
  for (const auto& row : invalid) {
    write_text(path(), row.stored);
    auto result = report(kRuntimeReady);
    ASSERT_FALSE(result) << row.stored;
    EXPECT_EQ(result.error().rfind("the existing startup proof is invalid: ", 0), 0u) << result.error();
    EXPECT_NE(result.error().find(row.names), std::string::npos) << result.error();
    EXPECT_EQ(result.error().find('\n'), std::string::npos) << result.error();
    // A refused record is never rewritten.
    EXPECT_EQ(read_text(path()), row.stored);
  }
}

TEST_F(StartupProofTest, AcceptsARecordGivenAsAListOfItsValues) {
  fake::ScopedVariable variable(startup_proof_variable, path().string());
  // The list runs contract, status, platform, architecture, host_pid and milestones, with each
  // milestone given as an id and a time; whitespace around the list is accepted.
  write_text(path(), fmt::format(" [\"quenlark.visual-startup.v1\",\"in_progress\",\"linux\",\"{}\",{},"
                                 "[[\"auth_screen_interactive\",5]]] \n",
                                 build_architecture(), host.pid));
  host.clock.advance(9ms);
  ASSERT_EQ(report(kRuntimeReady), Result<bool>(true));
  // Merging runtime_ready at 9 ms after the stored 5 ms entry gives passed, and the file is
  // rewritten in object form.
  EXPECT_EQ(read_text(path()),
            expected_proof(host.pid, "passed",
                           "[\n" + milestone_entry(kAuthScreen, 5) + ",\n" + milestone_entry(kRuntimeReady, 9) + "\n  ]"));
}

TEST_F(StartupProofTest, QuotesAnUnsupportedMilestoneAndWritesNothing) {
  fake::ScopedVariable variable(startup_proof_variable, path().string());
  EXPECT_EQ(report("desktop_ready"), Result<bool>(fail(R"(unsupported startup milestone "desktop_ready")")));
  // The 8-byte id holds a quote, backslash, tab and trailing NUL, which the message shows in the
  // same escaped form that quote_identifier produces.
  EXPECT_EQ(report(std::string_view("a\"b\\c\td\0", 8)),
            Result<bool>(fail(R"(unsupported startup milestone "a\"b\\c\td\0")")));
  // Neither refusal creates the file.
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(StartupProofTest, PoisonedLocksAreReported) {
  fake::ScopedVariable variable(startup_proof_variable, path().string());
  {
    // The timer lock is poisoned on a separate host that goes out of scope afterwards, so the main
    // host's locks are untouched for the next case.
    ProofHost other;
    testing::poison(other.desktop.startup_timer);
    EXPECT_EQ(record_startup_proof(other.desktop, other.clock, kRuntimeReady),
              Result<bool>(fail("the startup timer lock is poisoned")));
  }
  testing::poison(host.desktop.startup_proof_lock);
  EXPECT_EQ(report(kRuntimeReady), Result<bool>(fail("the startup proof lock is poisoned")));
  // Neither poisoned lock lets the file be created.
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// A write that fails half-way must not leave a proof that can never be read again.
TEST_F(StartupProofTest, AFailedWriteLeavesThePreviousProofWholeAndALaterReportPasses) {
  fake::ScopedVariable variable(startup_proof_variable, path().string());
  host.clock.advance(300ms);
  ASSERT_EQ(report(kRuntimeReady), Result<bool>(true));
  const std::string before = read_text(path());
  {
    // A 64-byte size limit makes writing the longer proof fail partway; the limit and the SIGXFSZ
    // handler are restored when the block ends.
    testing::FileSizeLimit limit(64);
    auto failed = report(kAuthScreen);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().empty());
  }
  // The earlier proof is byte-identical and the directory holds only it, so the failed write went
  // to a separate file that did not stay behind.
  EXPECT_EQ(read_text(path()), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(host.directory.root()), {}), 1)
      << "no temporary file is left behind";
  // With the limit lifted, the same milestone succeeds and completes the proof.
  ASSERT_EQ(report(kAuthScreen), Result<bool>(true));
  EXPECT_NE(read_text(path()).find("\"status\": \"passed\""), std::string::npos);
}

TEST_F(StartupProofTest, ALinkAtThePathKeepsPointingAtTheProof) {
  const auto target = host.directory.directory("proofs") / "startup.json";
  // The link points into proofs/, where startup.json does not yet exist; the reports create and
  // update the target while the link stays a link.
  const auto link = host.directory.link("startup-link.json", target);
  fake::ScopedVariable variable(startup_proof_variable, link.string());
  ASSERT_EQ(report(kRuntimeReady), Result<bool>(true));
  ASSERT_EQ(report(kAuthScreen), Result<bool>(true));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_NE(read_text(target).find("\"status\": \"passed\""), std::string::npos);
}

TEST_F(StartupProofTest, AFifoAtThePathIsNeverWaitedOn) {
  const auto fifo = host.directory.fifo("startup-fifo");
  fake::ScopedVariable variable(startup_proof_variable, fifo.string());
  // Opening a fifo for writing would block until a reader appears. The report still succeeds and
  // the path ends up a regular file, so the fifo was replaced rather than opened.
  ASSERT_EQ(report(kRuntimeReady), Result<bool>(true));
  EXPECT_TRUE(std::filesystem::is_regular_file(fifo));
}

}  // namespace
}  // namespace quenlark
