// Files a start leaves unread for a later one count by their size towards the journal's one limit:
// a run's action is refused only when the journal as a whole has no room for it, then with one
// capacity gap where the gap's own frame still fits, and what a run records behind files that
// wait is offered after them.

#include "journal_files_fixture.h"

namespace quenlark::test {
namespace {

class JournalRoomTest : public JournalTest {
 protected:
  // Full files A and B of a start's whole bound (4,096 actions each), then C, under names that
  // order them so: a start offers A and B and leaves C unread.
  std::vector<std::string> full_files_and(const std::string& c_bytes) {
    std::filesystem::create_directories(primary().parent_path());
    std::vector<std::string> owed;
    for (int file = 0; file < 2; ++file) {
      const std::size_t first = 1 + static_cast<std::size_t>(file) * kMaxJournalActions;
      EXPECT_TRUE(write_file_synced(new_recovery_path(primary()).value(), timed_frames(first, kMaxJournalActions, file)));
      for (const std::string& id : ids_between(first, kMaxJournalActions)) owed.push_back(id);
    }
    EXPECT_TRUE(write_file_synced(new_recovery_path(primary()).value(), c_bytes));
    return owed;
  }

  // A start whose runtime acknowledges everything it is offered before the run records anything.
  std::vector<std::string> offered_and_acknowledged(ActionJournal& journal) {
    std::vector<std::string> offered;
    const std::vector<ActionBatch> batches = next_action_batches(journal).value();
    for (const ActionBatch& batch : batches) {
      for (const json& action : batch.actions) offered.push_back(word_of(action));
      EXPECT_TRUE(commit_action_batch(journal, batch.batch_id).has_value());
    }
    return offered;
  }

  std::vector<std::string> words_offered_over_starts(int starts) {
    std::vector<std::string> offered;
    for (const json& action : offered_over_starts(starts)) offered.push_back(word_of(action));
    return offered;
  }
};

struct TornBeside {
  const char* name;
  // A holds the torn journal file's sound frames, carried over by an earlier start; otherwise
  // they are the journal file's own, and the start carries them over behind C.
  bool carried_into_a;
};

class RoomBesideWaitingFilesTest : public JournalRoomTest, public ::testing::WithParamInterface<TornBeside> {};

TEST_P(RoomBesideWaitingFilesTest, TheRunsActionsAreRecordedOnceTheJournalHasRoomAndOfferedAtTheNextStart) {
  constexpr std::size_t kC = 500'001, kTorn = 600'001;
  std::vector<std::string> owed = full_files_and(timed_frames(kC, 100, 2));
  const std::string torn = GetParam().carried_into_a ? timed_frames(1, kMaxJournalActions, 0) : timed_frames(kTorn, 3, 3);
  write_primary(torn + std::string(40, '\0'));

  std::vector<std::string> run;
  {
    ActionJournal journal;
    ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
    ASSERT_EQ(offered_and_acknowledged(journal), owed);
    // The journal now holds C's 100 actions (and the torn file's three with their gap): room for a run.
    for (int index = 0; index < 10; ++index) {
      ASSERT_TRUE(record(journal, "run")) << "action " << index << " of the run was refused";
      run.push_back(journal.state.lock()->last_action_id.value());
    }
  }

  std::vector<std::string> expected = ids_between(kC, 100);
  if (!GetParam().carried_into_a) {
    for (const std::string& id : ids_between(kTorn, 3)) expected.push_back(id);
    expected.push_back("gap");
  }
  expected.insert(expected.end(), run.begin(), run.end());
  EXPECT_EQ(words_offered_over_starts(3), expected);
}

INSTANTIATE_TEST_SUITE_P(Torn, RoomBesideWaitingFilesTest,
                         ::testing::Values(TornBeside{"frames_carried_into_A", true},
                                           TornBeside{"frames_still_in_the_journal_file", false}),
                         [](const ::testing::TestParamInfo<TornBeside>& info) { return std::string(info.param.name); });

// C takes all but 2,000 bytes of the limit: once A and B are acknowledged, an action of 3,000
// bytes is refused, and the capacity gap, which fits, is written behind C and offered after it,
// once for the run.
TEST_F(JournalRoomTest, AJournalTrulyFullBesideAWaitingFileOffersTheCapacityGapThatFits) {
  const std::size_t base = frame_of_text(to_compact_json(envelope_with_pad(500'001, 0))).size();
  const std::string c_bytes = frame_of_text(to_compact_json(envelope_with_pad(500'001, kMaxJournalFileBytes - 2000 - base)));
  ASSERT_EQ(c_bytes.size(), kMaxJournalFileBytes - 2000);
  const std::vector<std::string> owed = full_files_and(c_bytes);

  {
    ActionJournal journal;
    ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
    ASSERT_EQ(offered_and_acknowledged(journal), owed);
    for (int index = 0; index < 2; ++index)
      EXPECT_FALSE(record_action(journal, clock_, "runtime.startup.phase", json{{"pad", std::string(3000, 'p')}}).value());
  }

  const std::vector<json> offered = offered_over_starts(3);
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0]["action_id"], ids_between(500'001, 1)[0]);
  EXPECT_EQ(offered[1]["type"], "runtime.collection.gap");
  EXPECT_EQ(offered[1]["body"]["reason"], "native_recovery_capacity_exhausted");
}

}  // namespace
}  // namespace quenlark::test
