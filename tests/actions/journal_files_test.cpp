// Several recovery files beside a faulty journal file, one of them full: each start offers every
// owed action once, file by file in the order the files give themselves, each file's actions in
// the order they were recorded; a start with nothing acknowledged moves nothing between files.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "journal_files_fixture.h"

namespace quenlark::test {
namespace {

std::vector<std::string> offered_words(ActionJournal& journal) {
  std::vector<std::string> offered;
  const std::vector<ActionBatch> batches = next_action_batches(journal).value();
  for (const ActionBatch& batch : batches)
    for (const json& action : batch.actions) offered.push_back(word_of(action));
  return offered;
}

class SeveralFilesTest : public JournalTest, public ::testing::WithParamInterface<FilesCase> {};

// A runtime that acknowledges nothing, six starts, each run trying one action: the files hold more
// than the journal's limit, so each is refused and what is owed stays as it is.
TEST_P(SeveralFilesTest, NothingAcknowledgedEveryStartOffersAllInOrderAndMovesNothing) {
  std::vector<std::string> owed = SeveralFiles::write(primary(), GetParam());
  for (int start = 1; start <= 6; ++start) {
    const std::uint64_t before = process_io("wchar:");
    ActionJournal journal;
    ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
    const std::vector<std::string> offered = offered_words(journal);
    // Every action of the earlier runs, each of them, in order.
    ASSERT_EQ(offered, owed) << "start " << start;
    EXPECT_FALSE(record(journal, "run_" + std::to_string(start)));
    const std::uint64_t written = process_io("wchar:") - before;
    if (start > 1) {
      EXPECT_LT(written, 16u * 1024) << "start " << start << " rewrote what it found";
    }
  }
}

TEST_P(SeveralFilesTest, EveryStartThatAcknowledgesAllOffersEachActionOnce) {
  const std::vector<std::string> owed = SeveralFiles::write(primary(), GetParam());
  std::vector<std::string> offered;
  for (const json& action : offered_over_starts(3)) offered.push_back(word_of(action));
  EXPECT_EQ(offered, owed);
}

// The times the files were written, all equal or in reverse, do not order them.
TEST_P(SeveralFilesTest, TheFilesTimesDoNotChangeTheOffers) {
  std::vector<std::filesystem::path> files;
  const std::vector<std::string> owed = SeveralFiles::write(primary(), GetParam(), &files);
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const bool reversed : {true, false}) {
    SCOPED_TRACE(reversed ? "times in reverse" : "times all equal");
    for (std::size_t index = 0; index < files.size(); ++index)
      std::filesystem::last_write_time(files[index], reversed ? now - std::chrono::hours(index) : now);
    ActionJournal journal;
    ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
    const std::vector<std::string> offered = offered_words(journal);
    EXPECT_EQ(offered, owed);
    files.clear();
    for (const auto& path : recovery_files()) files.push_back(path);
    std::sort(files.begin(), files.end());
  }
}

INSTANTIATE_TEST_SUITE_P(Files, SeveralFilesTest, ::testing::ValuesIn(kFilesCases), files_case_name);

// A journal file that took part of a full file beside it (as hosts before this one did at a
// start) has one bit flipped: every intact action of both files is offered once, with a gap where
// the flipped frame was.
TEST_F(JournalTest, AFlippedBitInAJournalFileBesideAWaitingFileLosesNothingIntact) {
  const std::size_t half = kMaxJournalActions / 2 - 1;
  std::string journal = frames_with_pad(0, 0);
  for (const std::size_t index : {900'001, 900'002}) journal += frame_of_text(to_compact_json(envelope_with_pad(index, 0)));
  for (std::size_t index = 1; index <= half; ++index) journal += frame_of_text(to_compact_json(envelope_with_pad(index, 0)));
  const std::size_t second = frame_of_text(to_compact_json(envelope_with_pad(900'001, 0))).size();
  journal[second + kFrameHeaderBytes + 30] ^= 0x10;
  write_primary(journal);
  const auto waiting = primary().parent_path() / ("actions-recovery-" + new_prefixed_id("rec") + ".bin");
  std::string rest;
  for (std::size_t index = half + 1; index <= kMaxJournalActions; ++index)
    rest += frame_of_text(to_compact_json(envelope_with_pad(index, 0)));
  ASSERT_TRUE(write_file_synced(waiting, rest));

  std::vector<std::string> offered;
  for (const json& action : offered_over_starts(3)) offered.push_back(word_of(action));
  std::map<std::string, int> times;
  for (const std::string& word : offered) ++times[word];
  EXPECT_EQ(times["gap"], 1);
  EXPECT_EQ(times[envelope_with_pad(900'001, 0)["action_id"]], 1);
  EXPECT_EQ(times.count(envelope_with_pad(900'002, 0)["action_id"]), 0u);
  for (std::size_t index = 1; index <= kMaxJournalActions; ++index)
    ASSERT_EQ(times[envelope_with_pad(index, 0)["action_id"]], 1) << index;
  // The gap stands where the flipped frame was, behind the action before it.
  const auto first = std::find(offered.begin(), offered.end(), envelope_with_pad(900'001, 0)["action_id"]);
  ASSERT_NE(first, offered.end());
  EXPECT_EQ(*(first + 1), "gap");
  EXPECT_EQ(offered.size(), kMaxJournalActions + 2);
}

// As this host leaves them: a full file waits, and the journal file beside it holds only the
// newer actions of its own run, one bit flipped in the second: the waiting file's actions come
// first, then the journal file's intact ones with a gap where the flipped one was, each once.
TEST_F(JournalTest, AFlippedBitInAJournalFileOfNewerActionsBesideAWaitingFileLosesNothingIntact) {
  constexpr std::size_t kOwn = 900'001;
  std::filesystem::create_directories(primary().parent_path());
  ASSERT_TRUE(write_file_synced(new_recovery_path(primary()).value(), timed_frames(1, kMaxJournalActions, 0)));
  std::string journal = timed_frames(kOwn, 3, 1);
  journal[frame_of_text(to_compact_json(timed_envelope(kOwn, 1))).size() + kFrameHeaderBytes + 30] ^= 0x10;
  write_primary(journal);

  std::vector<std::string> offered;
  for (const json& action : offered_over_starts(3)) offered.push_back(word_of(action));
  std::vector<std::string> expected = ids_between(1, kMaxJournalActions);
  for (const std::string& word : {ids_between(kOwn, 1)[0], std::string("gap"), ids_between(kOwn + 2, 1)[0]})
    expected.push_back(word);
  EXPECT_EQ(offered, expected);
}

}  // namespace
}  // namespace quenlark::test

namespace quenlark::test {
namespace {

// The newest file is full, and with it the journal: the run's actions are refused, no file is
// added, the full file stays as it is, and every owed action is offered once, in order.
TEST_F(JournalTest, AFullNewestFileRefusesTheRunsActionsAndAddsNoFile) {
  std::filesystem::create_directories(primary().parent_path());
  const auto older = new_recovery_path(primary()).value();
  ASSERT_TRUE(write_file_synced(older, timed_frames(1, 100, 0)));
  const auto full = new_recovery_path(primary()).value();
  const std::string full_bytes = timed_frames(1001, kMaxJournalActions, 1);
  ASSERT_TRUE(write_file_synced(full, full_bytes));

  {
    ActionJournal journal;
    ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
    EXPECT_FALSE(record(journal, "own"));
    // Its capacity gap too, by the same limit of 4,096 pending actions.
    EXPECT_TRUE(journal.state.lock()->gap_recorded);
  }
  EXPECT_EQ(bytes_of(full), full_bytes);
  EXPECT_EQ(capacity_gaps_beside(primary()), 0u);
  EXPECT_EQ(recovery_files().size(), 2u);
  std::vector<std::string> owed = ids_between(1, 100);
  for (const auto& id : ids_between(1001, kMaxJournalActions)) owed.push_back(id);
  std::vector<std::string> offered;
  for (const json& action : offered_over_starts(2)) offered.push_back(word_of(action));
  EXPECT_EQ(offered, owed);
}

}  // namespace
}  // namespace quenlark::test
