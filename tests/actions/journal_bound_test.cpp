// The journal as a whole keeps its limit over any number of starts: past it a run's actions are
// refused, nothing owed is dropped, a start reads no more files than it offers, and a new file
// never comes ahead of the files it follows.

#include "journal_files_fixture.h"

namespace quenlark::test {
namespace {

struct Folder {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const Folder&) const = default;
};

Folder folder_of(const std::filesystem::path& directory) {
  Folder folder;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    ++folder.files;
    folder.bytes += entry.file_size();
  }
  return folder;
}

class JournalBoundTest : public JournalTest {
 protected:
  // Starts until one offers nothing, each delivery acknowledged in full: the words offered.
  std::vector<std::string> offered_until_empty() {
    std::vector<std::string> offered;
    for (int start = 0; start < 64; ++start) {
      const std::vector<json> actions = offered_over_starts(1);
      if (actions.empty()) return offered;
      for (const json& action : actions) offered.push_back(word_of(action));
    }
    ADD_FAILURE() << "the journal never emptied";
    return offered;
  }
};

// One torn append, then forty runs whose runtime acknowledges nothing, each recording 3,000 to
// 5,000 actions.
TEST_F(JournalBoundTest, AfterOneFaultRunsThatAcknowledgeNothingStopAtTheLimitAndLoseNothing) {
  std::vector<std::string> owed;
  {
    ActionJournal journal;
    ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
    for (int index = 0; index < 10; ++index) {
      ASSERT_TRUE(record(journal, "before_the_fault"));
      owed.push_back(journal.state.lock()->last_action_id.value());
    }
  }
  write_primary(bytes_of(primary()) + std::string(40, '\0'));
  owed.push_back("gap");

  std::vector<Folder> folders;
  std::size_t refused_runs = 0;
  std::uint32_t seed = 69;
  for (int start = 1; start <= 40; ++start) {
    ActionJournal journal;
    ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
    ASSERT_TRUE(next_action_batches(journal).has_value());
    seed = seed * 1664525u + 1013904223u;
    const int actions = 3000 + static_cast<int>(seed % 2001);
    bool refused = false;
    for (int index = 0; index < actions; ++index) {
      if (!record(journal, "run_" + std::to_string(start))) {
        refused = true;
        continue;
      }
      ASSERT_FALSE(refused) << "start " << start << " took an action after refusing one";
      owed.push_back(journal.state.lock()->last_action_id.value());
    }
    if (refused) {
      ++refused_runs;
      // The run tried its capacity gap, and the same limit, 4,096 pending actions, refused it: no
      // file holds one for the runtime.
      EXPECT_TRUE(journal.state.lock()->gap_recorded) << "start " << start;
      EXPECT_EQ(capacity_gaps_beside(primary()), 0u) << "start " << start;
    }
    folders.push_back(folder_of(primary().parent_path()));
  }
  // The second run reaches the limit; from then on the folder stays as it is.
  EXPECT_GE(refused_runs, 39u);
  EXPECT_LE(owed.size(), kMaxJournalActions);
  for (std::size_t start = 2; start < folders.size(); ++start) {
    EXPECT_EQ(folders[start].files, folders[1].files) << "start " << start + 1;
    EXPECT_EQ(folders[start].bytes, folders[1].bytes) << "start " << start + 1;
  }
  EXPECT_LE(folders.back().files, 2u);
  EXPECT_LE(folders.back().bytes, kMaxJournalFileBytes + bytes_of(primary()).size());

  EXPECT_EQ(offered_until_empty(), owed);
}

// Twenty full files of a host that let a journal no runtime acknowledged pile up, beside a sound
// journal file: a start reads about as much as it offers, the two oldest files, and its run
// records nothing; starts that acknowledge everything offer every action once, in order.
TEST_F(JournalBoundTest, AStartBesideTwentyFullFilesReadsOnlyWhatItOffers) {
  std::filesystem::create_directories(primary().parent_path());
  std::vector<std::string> owed;
  std::uint64_t file_bytes = 0;
  for (int file = 0; file < 20; ++file) {
    const std::size_t first = 1 + static_cast<std::size_t>(file) * kMaxJournalActions;
    const std::string bytes = timed_frames(first, kMaxJournalActions, 0);
    ASSERT_TRUE(write_file_synced(new_recovery_path(primary()).value(), bytes));
    for (const std::string& id : ids_between(first, kMaxJournalActions)) owed.push_back(id);
    file_bytes = bytes.size();
  }
  const Folder before = folder_of(primary().parent_path());

  const std::uint64_t read_before = process_io("rchar:");
  {
    ActionJournal journal;
    ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
    EXPECT_LT(process_io("rchar:") - read_before, 3 * file_bytes);
    EXPECT_EQ(pending_count(journal), 2 * kMaxJournalActions);
    EXPECT_FALSE(record(journal, "refused"));
    // Its capacity gap too: 8,192 actions are pending.
    EXPECT_TRUE(journal.state.lock()->gap_recorded);
  }
  EXPECT_EQ(folder_of(primary().parent_path()), before);
  EXPECT_EQ(capacity_gaps_beside(primary()), 0u);

  EXPECT_EQ(offered_until_empty(), owed);
}

// A name in the folder holds the highest sequence there is: what comes after the files already
// there is offered after them, never ahead.
TEST_F(JournalBoundTest, AFileAtTheHighestSequenceKeepsLaterActionsBehindTheOlderOnes) {
  std::filesystem::create_directories(primary().parent_path());
  const auto place_at = [&](std::uint64_t sequence) {
    return recovery_path_at(primary().parent_path(), RecoveryPlace{sequence, 0}, {});
  };
  // The highest file is nearly full: a host that kept room for a run in each file would go on
  // in a new one.
  ASSERT_TRUE(write_file_synced(place_at(1), timed_frames(1, 10, 0)));
  ASSERT_TRUE(write_file_synced(place_at(kHighestSequence), timed_frames(101, kMaxJournalActions - 50, 1)));
  std::vector<std::string> owed = ids_between(1, 10);
  for (const std::string& id : ids_between(101, kMaxJournalActions - 50)) owed.push_back(id);
  {
    ActionJournal journal;
    ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
    ASSERT_TRUE(record(journal, "run"));
    owed.push_back(journal.state.lock()->last_action_id.value());
  }
  // Then a torn journal file: its frames go behind every file, once a name orders after them, also
  // for a start after one whose runtime acknowledged nothing.
  std::string torn;
  for (std::size_t index = 900'001; index <= 900'003; ++index) torn += frame_of_text(to_compact_json(timed_envelope(index, 2)));
  write_primary(torn + std::string(40, '\0'));
  for (const std::string& id : ids_between(900'001, 3)) owed.push_back(id);
  owed.push_back("gap");
  {
    ActionJournal journal;
    ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
    ASSERT_TRUE(next_action_batches(journal).has_value());
  }

  EXPECT_EQ(offered_until_empty(), owed);
}

}  // namespace
}  // namespace quenlark::test
