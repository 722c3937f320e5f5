// A damaged file at the journal's limits: its salvage (every sound frame, put-backs from the
// journal file and gaps) must still be offered, within what one file may hold, and the damaged
// file set aside once it is.
#include <map>

#include "journal_fixture.h"

namespace quenlark::test {
namespace {

std::size_t frame_length(const json& envelope) { return frame_of_text(to_compact_json(envelope)).size(); }

struct LimitCase {
  const char* name;
  std::size_t pad;
  // The recovery file is full by count (4096 frames) or by bytes (the writer's limit exactly).
  bool by_count;
};

const LimitCase kCases[] = {{"count_limit", 0, true}, {"byte_limit", 3000, false}};

class LimitFixture : public JournalTest {
 protected:
  std::vector<json> pending_at_a_start() {
    ActionJournal journal;
    EXPECT_TRUE(open_action_journal(journal, primary(), clock_));
    return journal.state.lock()->pending;
  }

};

class JournalLimitTest : public LimitFixture, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(JournalLimitTest, AFullRecoveryFileWithADamagedCopyOffersEveryIntactFrameAndAGap) {
  const LimitCase& limit = GetParam();
  // A journal file torn after its copies, and a recovery file at the limit holding the copies a
  // start made of it and one action of that run, as a long run whose runtime acknowledges
  // nothing leaves it.
  const std::size_t copy_length = frame_length(envelope_with_pad(1, limit.pad));
  const std::size_t own_base = frame_length(envelope_with_pad(999'999, 0));
  const std::size_t copies =
      limit.by_count ? kMaxJournalActions - 1 : (kMaxJournalFileBytes - own_base) / copy_length;
  const std::size_t own_pad = limit.by_count ? 0 : kMaxJournalFileBytes - copies * copy_length - own_base;
  const std::string copied = frames_with_pad(copies, limit.pad);
  write_primary(copied + std::string(40, '\0'));
  const json own = envelope_with_pad(999'999, own_pad);
  const std::filesystem::path recovery = new_recovery_path(primary()).value();
  std::string damaged = copied + frame_of_text(to_compact_json(own));
  if (limit.by_count) {
    ASSERT_EQ(copies + 1, kMaxJournalActions);
  } else {
    ASSERT_EQ(damaged.size(), kMaxJournalFileBytes);
  }
  const std::size_t hit = copies / 2;
  damaged[hit * copy_length + kFrameHeaderBytes + 20] ^= 0x04;
  ASSERT_TRUE(write_file_synced(recovery, damaged));

  const std::vector<json> first = pending_at_a_start();
  EXPECT_EQ(bytes_of(damaged_recovery_path(recovery)), damaged);
  EXPECT_FALSE(std::filesystem::exists(recovery));
  // Until the runtime acknowledges them, the next start offers the same again.
  EXPECT_EQ(ids_of(pending_at_a_start()), ids_of(first));

  // Every intact frame, the damaged copy put back from the journal file, and the gap behind it;
  // what one file cannot hold comes at a later start.
  std::vector<std::string> expected;
  for (std::size_t index = 1; index <= copies; ++index) expected.push_back(envelope_with_pad(index, 0)["action_id"]);
  expected.push_back(own["action_id"]);
  const std::vector<json> offered = offered_over_starts(3);
  const std::size_t gap_at = hit + 1;
  ASSERT_EQ(offered.size(), expected.size() + 1);
  ASSERT_TRUE(is_gap(offered[gap_at]));
  EXPECT_EQ(offered[gap_at]["body"]["reason"], "corrupt_native_recovery_preserved");
  std::vector<json> without_gap = offered;
  without_gap.erase(without_gap.begin() + static_cast<std::ptrdiff_t>(gap_at));
  EXPECT_EQ(ids_of(without_gap), expected);
}

INSTANTIATE_TEST_SUITE_P(Limits, JournalLimitTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// Damage that takes no frame with it (stray bytes between two frames of a full journal file)
// leaves every frame sound and one gap more than a file may hold: what the first recovery file
// cannot hold waits in another, and every action is offered once, in order, with the gap.
TEST_F(LimitFixture, AFullJournalFileWithStrayBytesInsideOffersEveryActionOnceWithTheGap) {
  const std::string frames = frames_with_pad(kMaxJournalActions, 0);
  const std::size_t frame_length = frames.size() / kMaxJournalActions;
  const std::size_t middle = (kMaxJournalActions / 2) * frame_length;
  write_primary(frames.substr(0, middle) + std::string(100, '\x5a') + frames.substr(middle));

  const std::vector<json> offered = offered_over_starts(4);
  ASSERT_EQ(offered.size(), kMaxJournalActions + 1);
  EXPECT_TRUE(is_gap(offered[kMaxJournalActions / 2]));
  std::vector<json> without_gap = offered;
  without_gap.erase(without_gap.begin() + kMaxJournalActions / 2);
  for (std::size_t index = 0; index < kMaxJournalActions; ++index)
    ASSERT_EQ(without_gap[index]["action_id"], envelope_with_pad(index + 1, 0)["action_id"]) << index;
}

}  // namespace
}  // namespace quenlark::test

namespace quenlark::test {
namespace {

// A full recovery file of an earlier run waits beside a sound journal file that never empties at
// a start: each run ends with an action it recorded after its last delivery (the first run's
// first action finds the journal past its limit). The waiting file is still offered, once, within
// a few starts.
TEST_F(LimitFixture, AFullFileWaitingBesideAJournalThatNeverEmptiesIsOfferedOnce) {
  const auto waiting = new_recovery_path(primary()).value();
  write_primary(frame_of_text(to_compact_json(envelope_with_pad(999'999, 0))));
  ASSERT_TRUE(write_file_synced(waiting, frames_with_pad(kMaxJournalActions, 0)));
  std::filesystem::last_write_time(waiting, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));

  std::vector<json> offered;
  for (int start = 0; start < 6; ++start) {
    ActionJournal journal;
    ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
    const bool entered = record(journal, "entry");
    if (start > 0) {
      ASSERT_TRUE(entered);
    }
    const std::vector<ActionBatch> batches = next_action_batches(journal).value();
    for (const ActionBatch& batch : batches) {
      offered.insert(offered.end(), batch.actions.begin(), batch.actions.end());
      ASSERT_TRUE(commit_action_batch(journal, batch.batch_id).has_value());
    }
    ASSERT_TRUE(record(journal, "left_pending"));
  }
  std::map<std::string, int> times;
  for (const json& action : offered) ++times[action["action_id"].get<std::string>()];
  for (std::size_t index = 1; index <= kMaxJournalActions; ++index)
    ASSERT_EQ(times[envelope_with_pad(index, 0)["action_id"]], 1) << index;
}

}  // namespace
}  // namespace quenlark::test
