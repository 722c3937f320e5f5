/*
 * Drives record_acceptance_proof, which, when acceptance_proof_variable names a file, records
 * milestones in acceptance_milestone_order into a JSON proof tied to one product version and host
 * pid. The status switches to "passed" once the last milestone is recorded. Each test pins the
 * fake wall clock in SetUp and sets the variable through a ScopedVariable. It then compares the
 * exact file text, and the inode, to show when nothing was rewritten. expected_proof spells out
 * the pretty-printed text the recorder writes; stored_proof makes compact records that act as
 * files left by an earlier run.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "diagnostics/acceptance_proof.h"
#include "diagnostics/build_info.h"
#include "proof_fixture.h"

namespace quenlark {
namespace {

using namespace std::chrono_literals;
using testing::inode_of;
using testing::ProofHost;
using testing::read_text;
using testing::write_text;

// Must match the product_version literal inside expected_proof; change both together.
constexpr std::string_view kVersion = "0.2.0-preview.31";

// The exact text written: two-space indentation, keys in this order, architecture from
// build_architecture(). milestones is passed as already-indented JSON text.
std::string expected_proof(std::uint32_t pid, std::string_view status, std::string_view milestones) {
  return fmt::format(
      "{{\n"
      "  \"contract\": \"quenlark.clean-machine-acceptance.v1\",\n"
      "  \"status\": \"{}\",\n"
      "  \"product_version\": \"0.2.0-preview.31\",\n"
      "  \"platform\": \"linux\",\n"
      "  \"architecture\": \"{}\",\n"
      "  \"host_pid\": {},\n"
      "  \"milestones\": {}\n"
      "}}",
      status, build_architecture(), pid, milestones);
}

// Builds a compact record from comma-separated ids, each with recorded_unix_ms 1 and the
// architecture fixed as "x86_64". For "desktop_ready,chatgpt_signed_in", the first pass ends at
// the comma at 13, then resumes at 14. Empty ids give an empty array.
std::string stored_proof(std::uint32_t pid, std::string_view version, std::string_view ids,
                         std::string_view status = "in_progress") {
  std::string milestones;
  std::size_t start = 0;
  while (start < ids.size()) {
    // min turns npos into ids.size(), so the last id runs to the end of the string.
    const std::size_t end = std::min(ids.find(',', start), ids.size());
    if (!milestones.empty()) milestones += ",";
    milestones += fmt::format(R"({{"id":"{}","recorded_unix_ms":1}})", ids.substr(start, end - start));
    start = end + 1;
  }
  return fmt::format(R"({{"contract":"quenlark.clean-machine-acceptance.v1","status":"{}","product_version":"{}",)"
                     R"("platform":"linux","architecture":"x86_64","host_pid":{},"milestones":[{}]}})",
                     status, version, pid, milestones);
}

class AcceptanceProofTest : public ::testing::Test {
 protected:
  // Pins the wall clock at 1765000000123 ms, the exact recorded_unix_ms that the first milestone
  // writes.
  void SetUp() override { host.clock.set_wall(WallInstant(1'765'000'000'123ms)); }
  std::filesystem::path path() const { return host.directory / "acceptance-proof.json"; }
  // Returns true when the milestone is recorded or already present, false when the variable is
  // unset, and an error otherwise.
  Result<bool> report(std::string_view milestone) {
    return record_acceptance_proof(host.desktop, host.clock, kVersion, milestone);
  }

  ProofHost host;
};

TEST_F(AcceptanceProofTest, UnsetVariableTouchesNothing) {
  fake::ScopedVariable unset(acceptance_proof_variable, std::nullopt);
  // With the variable unset, even an unknown milestone yields false, and the directory stays
  // empty.
  for (const char* milestone : {"desktop_ready", "first_3d_result", "anything"})
    EXPECT_EQ(report(milestone), Result<bool>(false)) << milestone;
  EXPECT_TRUE(std::filesystem::is_empty(host.directory.root()));
}

TEST_F(AcceptanceProofTest, TheFirstMilestoneCreatesTheRecordAndARepeatOnlyConfirms) {
  fake::ScopedVariable variable(acceptance_proof_variable, path().string());
  ASSERT_EQ(report("desktop_ready"), Result<bool>(true));
  const std::string first = read_text(path());
  EXPECT_EQ(first, expected_proof(host.pid, "in_progress",
                                  "[\n    {\n      \"id\": \"desktop_ready\",\n"
                                  "      \"recorded_unix_ms\": 1765000000123\n    }\n  ]"));
  const auto inode = inode_of(path());
  // The repeat comes 5 s later, yet the file keeps the first timestamp and the same inode.
  host.clock.advance(5s);
  ASSERT_EQ(report("desktop_ready"), Result<bool>(true));
  EXPECT_EQ(read_text(path()), first);
  EXPECT_EQ(inode_of(path()), inode) << "a repeated milestone writes nothing";
}

TEST_F(AcceptanceProofTest, SixMilestonesInOrderPassAndLaterReportsWriteNothing) {
  fake::ScopedVariable variable(acceptance_proof_variable, path().string());
  std::string milestones;
  for (std::size_t index = 0; index < acceptance_milestone_order.size(); ++index) {
    const auto id = acceptance_milestone_order[index];
    ASSERT_EQ(report(id), Result<bool>(true)) << id;
    if (index > 0) milestones += ",\n";
    // Milestone i is recorded at the base time plus i*1000, since the clock advances 1 s after
    // each; index 2 gives 1765000002123.
    milestones += fmt::format("    {{\n      \"id\": \"{}\",\n      \"recorded_unix_ms\": {}\n    }}", id,
                              1'765'000'000'123 + index * 1000);
    host.clock.advance(1s);
  }
  const std::string passed = read_text(path());
  EXPECT_EQ(passed, expected_proof(host.pid, "passed", "[\n" + milestones + "\n  ]"));
  const auto inode = inode_of(path());
  // Once passed, repeating any milestone still answers true and leaves the text and inode as they
  // were.
  for (const auto id : acceptance_milestone_order) EXPECT_EQ(report(id), Result<bool>(true)) << id;
  EXPECT_EQ(read_text(path()), passed);
  EXPECT_EQ(inode_of(path()), inode);
}

TEST_F(AcceptanceProofTest, AMilestoneAheadOfItsTurnIsRefusedAndChangesNothing) {
  fake::ScopedVariable variable(acceptance_proof_variable, path().string());
  ASSERT_EQ(report("desktop_ready"), Result<bool>(true));
  const std::string before = read_text(path());
  // After desktop_ready, provider_signed_out is due. Jumping ahead is refused, leaves the file as
  // it was, and the due milestone is still accepted afterwards.
  EXPECT_EQ(report("project_created"),
            Result<bool>(fail(R"(acceptance milestone "project_created" arrived before "provider_signed_out")")));
  EXPECT_EQ(read_text(path()), before);
  EXPECT_EQ(report("provider_signed_out"), Result<bool>(true));
}

TEST_F(AcceptanceProofTest, StoredRecordsOfAnotherRunOrOutOfOrderAreRefused) {
  fake::ScopedVariable variable(acceptance_proof_variable, path().string());
  const std::string belongs = "the acceptance proof belongs to another contract or process";
  const std::string sequence = "the acceptance proof milestone sequence is invalid";
  // A different version or pid is refused as foreign. A skipped step or a repeated seventh id is
  // refused as a bad sequence. Each row is tried with two milestones, and the stored text must
  // survive both untouched.
  const struct {
    std::string stored;
    std::string error;
  } cases[] = {
      {stored_proof(host.pid, "0.2.0-preview.30", "desktop_ready"), belongs},
      {stored_proof(host.pid + 1, kVersion, "desktop_ready"), belongs},
      {stored_proof(host.pid, kVersion, "desktop_ready,chatgpt_signed_in"), sequence},
      {stored_proof(host.pid, kVersion,
                    "desktop_ready,provider_signed_out,chatgpt_signed_in,intent_onboarding_completed,"
                    "project_created,first_3d_result,first_3d_result"),
       sequence},
  };
  for (const auto& row : cases) {
    write_text(path(), row.stored);
    for (const char* milestone : {"desktop_ready", "provider_signed_out"})
      EXPECT_EQ(report(milestone), Result<bool>(fail(row.error))) << row.stored;
    EXPECT_EQ(read_text(path()), row.stored);
  }
}

TEST_F(AcceptanceProofTest, AnEditedStatusStaysUntilTheSixthMilestone) {
  fake::ScopedVariable variable(acceptance_proof_variable, path().string());
  // An unknown status is carried through milestones two to five, and replaced by "passed" only at
  // the sixth.
  write_text(path(), stored_proof(host.pid, kVersion, "desktop_ready", "edited by hand"));
  for (std::size_t index = 1; index < 5; ++index) {
    ASSERT_EQ(report(acceptance_milestone_order[index]), Result<bool>(true));
    EXPECT_NE(read_text(path()).find("\"status\": \"edited by hand\""), std::string::npos);
  }
  ASSERT_EQ(report("first_3d_result"), Result<bool>(true));
  EXPECT_NE(read_text(path()).find("\"status\": \"passed\""), std::string::npos);
}

TEST_F(AcceptanceProofTest, PathsAreCheckedOnlyWhenSomethingIsWritten) {
  const auto relative = "acceptance-relative-" + std::to_string(host.pid) + ".json";
  {
    fake::ScopedVariable variable(acceptance_proof_variable, relative);
    // A relative path is refused before any write, and no file appears in the current directory.
    EXPECT_EQ(report("desktop_ready"),
              Result<bool>(fail("the clean-machine acceptance proof path must be absolute")));
    EXPECT_FALSE(std::filesystem::exists(relative));
  }
  {
    // A relative path is read from the current directory, so a milestone already there is
    // confirmed; the next one cannot be written.
    const auto previous = std::filesystem::current_path();
    // Moves into the root so the relative name reaches the stored file. The directory is restored
    // before any expectation runs, so later tests keep their working directory.
    std::filesystem::current_path(host.directory.root());
    write_text(host.directory / relative, stored_proof(host.pid, kVersion, "desktop_ready"));
    fake::ScopedVariable variable(acceptance_proof_variable, relative);
    const Result<bool> confirmed = report("desktop_ready");
    const Result<bool> next = report("provider_signed_out");
    std::filesystem::current_path(previous);
    EXPECT_EQ(confirmed, Result<bool>(true));
    EXPECT_EQ(next, Result<bool>(fail("the clean-machine acceptance proof path must be absolute")));
  }
  const struct {
    std::string value;
    std::string error;
  } cases[] = {
      {"", "the clean-machine acceptance proof path must be absolute"},
      {"/", "the clean-machine acceptance proof path has no parent"},
      {(host.directory / "missing" / "a.json").string(), "the clean-machine acceptance proof directory does not exist"},
  };
  // An empty value counts as not absolute; "/" has no parent; a file in a missing directory fails
  // on the directory.
  for (const auto& row : cases) {
    fake::ScopedVariable variable(acceptance_proof_variable, row.value);
    EXPECT_EQ(report("desktop_ready"), Result<bool>(fail(row.error))) << row.value;
  }
  // write_acceptance_proof_file applies the same absolute-path rule on its own.
  const Status relative_write = write_acceptance_proof_file("relative.json", new_acceptance_proof(kVersion, host.pid));
  ASSERT_FALSE(relative_write);
  EXPECT_EQ(relative_write.error(), "the clean-machine acceptance proof path must be absolute");
}

TEST_F(AcceptanceProofTest, UnsupportedMilestonesInvalidRecordsPoisonAndTheClock) {
  fake::ScopedVariable variable(acceptance_proof_variable, path().string());
  EXPECT_EQ(report("runtime_ready"), Result<bool>(fail(R"(unsupported clean-machine acceptance milestone "runtime_ready")")));
  EXPECT_EQ(report("Desktop_ready\u200b"),
            Result<bool>(fail(R"(unsupported clean-machine acceptance milestone "Desktop_ready\u{200b}")")));

  std::string wrong_kind = stored_proof(host.pid, kVersion, "desktop_ready");
  // Swaps the quoted contract string for the number 1. The error starts with the invalid-proof
  // prefix and names the contract field; the file is then removed so the clock check starts empty.
  wrong_kind.replace(wrong_kind.find("\"quenlark.clean"), std::string_view("\"quenlark.clean-machine-acceptance.v1\"").size(), "1");
  write_text(path(), wrong_kind);
  auto invalid = report("desktop_ready");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().rfind("the existing acceptance proof is invalid: ", 0), 0u) << invalid.error();
  EXPECT_NE(invalid.error().find("contract"), std::string::npos) << invalid.error();
  std::filesystem::remove(path());

  // A wall time of -1 ms, before the epoch, is refused and creates no file.
  host.clock.set_wall(WallInstant(-1ms));
  auto early = report("desktop_ready");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "the system clock is set before the Unix epoch");
  EXPECT_FALSE(std::filesystem::exists(path()));

  testing::poison(host.desktop.acceptance_proof_lock);
  EXPECT_EQ(report("desktop_ready"), Result<bool>(fail("the acceptance proof lock is poisoned")));
}

TEST_F(AcceptanceProofTest, AFailedWriteLeavesThePreviousProofWhole) {
  fake::ScopedVariable variable(acceptance_proof_variable, path().string());
  ASSERT_EQ(report("desktop_ready"), Result<bool>(true));
  const std::string before = read_text(path());
  {
    // With the FileSizeLimit of 64 in scope, the longer record cannot be written. The earlier
    // proof stays byte for byte, and once the scope ends the same milestone records.
    testing::FileSizeLimit limit(64);
    EXPECT_FALSE(report("provider_signed_out"));
  }
  EXPECT_EQ(read_text(path()), before);
  EXPECT_EQ(report("provider_signed_out"), Result<bool>(true));
}

}  // namespace
}  // namespace quenlark
