/*
 * Checks how opening the action journal deals with damage and leftovers in the journal folder. A
 * faulty journal file makes the journal go on in a recovery file, which later starts reuse.
 * Recovery files are offered in name order, and a sound journal file is moved behind them. A
 * refused append is cut back, and a torn tail on a recovery file is cut away without a new gap. An
 * unsound tail in an emptied file counts as damage, and leftover rewrite siblings are removed.
 */
#include <sys/resource.h>

#include <csignal>
#include <fstream>

#include "actions/journal_storage.h"
#include "journal_fixture.h"

namespace quenlark::test {
namespace {

using JournalRecoveryTest = JournalTest;

// A four-byte header followed by text that the start cannot accept as a frame, so the journal file
// holds no sound frame to carry over.
const std::string kCorrupt = std::string("\x05\x00\x00\x00", 4) + "not a digest";

TEST_F(JournalRecoveryTest, ALaterStartGoesOnInTheRecoveryFileWithoutANewGap) {
  write_primary(kCorrupt);
  {
    ActionJournal journal;
    ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
    // This first start opens the recovery file in place of the faulty journal file; the action is
    // recorded there.
    ASSERT_TRUE(record(journal));
  }
  ActionJournal journal;
  ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
  const auto recovery = recovery_files();
  ASSERT_EQ(recovery.size(), 1u);
  EXPECT_EQ(journal_path(journal), recovery[0]);
  // Two actions: the gap from the first start and the action it recorded. A second gap would make
  // three.
  EXPECT_EQ(pending_count(journal), 2u);
  EXPECT_FALSE(journal.state.lock()->gap_recorded);
  // The faulty journal file is left byte for byte as it was, not cut or rewritten.
  EXPECT_EQ(bytes_of(primary()), kCorrupt);
}

TEST_F(JournalRecoveryTest, RecoveryFilesOfEarlierRunsAreOfferedOldestFirstAndEachStaysAsItIs) {
  std::filesystem::create_directories(primary().parent_path());
  // Made one after the other, so `older` gets the name that orders first.
  const auto older = new_recovery_path(primary()).value();
  ASSERT_TRUE(write_file_synced(older, frames_of(2)));
  const auto newer = new_recovery_path(primary()).value();
  ASSERT_TRUE(write_file_synced(newer, frame_of_text(to_compact_json(stored_envelope(3)))));
  // The files' times say the opposite: the names alone give the order.
  const auto now = std::filesystem::file_time_type::clock::now();
  // The older file is given the newer time, so a start that sorted by time would offer envelope 3
  // first.
  std::filesystem::last_write_time(older, now - std::chrono::hours(1));
  std::filesystem::last_write_time(newer, now - std::chrono::hours(2));
  const std::string older_bytes = bytes_of(older);
  const std::string newer_bytes = bytes_of(newer);

  ActionJournal journal;
  ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
  // New actions go into the newest recovery file, and the older files are only read.
  EXPECT_EQ(journal_path(journal), newer);
  const std::vector<json> expected{stored_envelope(1), stored_envelope(2), stored_envelope(3)};
  EXPECT_EQ(journal.state.lock()->pending, expected);
  EXPECT_EQ(bytes_of(older), older_bytes);
  EXPECT_EQ(bytes_of(newer), newer_bytes);
  // The count starts at the file's full length, so the next append lands after envelope 3.
  EXPECT_EQ(journal.state.lock()->recorded_bytes, newer_bytes.size());
}

TEST_F(JournalRecoveryTest, ASoundJournalFileBesideARecoveryFileTakesAPlaceBehindIt) {
  write_primary(frames_of(1));
  const auto left = new_recovery_path(primary()).value();
  // Envelope 9 comes from an earlier run, while the journal file holds envelope 1.
  ASSERT_TRUE(write_file_synced(left, frame_of_text(to_compact_json(stored_envelope(9)))));

  ActionJournal journal;
  ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
  // The sound journal file is renamed into a new recovery file rather than left as the primary.
  EXPECT_FALSE(std::filesystem::exists(primary()));
  ASSERT_EQ(recovery_files().size(), 2u);
  EXPECT_NE(journal_path(journal), left);
  EXPECT_EQ(envelopes_in(journal_path(journal)), std::vector<json>{stored_envelope(1)});
  // The earlier run's action comes first, and the moved journal file's action follows it.
  EXPECT_EQ(journal.state.lock()->pending, (std::vector<json>{stored_envelope(9), stored_envelope(1)}));
}

TEST_F(JournalRecoveryTest, AShortAppendIsCutBackSoTheFileStaysReadable) {
  ActionJournal journal;
  ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
  ASSERT_TRUE(record(journal));
  const std::string before = bytes_of(primary());

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the test
  // process.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = saved;
  // Any write that would take the file past its current size plus 100 bytes is refused.
  tight.rlim_cur = before.size() + 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  const auto refused = record_action(journal, clock_, "runtime.startup.phase", json::object());
  // The limit and handler are put back before any expectation, so a failed check cannot leave them
  // in place for later tests.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);

  EXPECT_EQ(refused.error(), "native Action recovery append failed");
  // The partly written frame has been cut off, leaving the file as it was before the refused
  // append.
  EXPECT_EQ(bytes_of(primary()), before);
  ASSERT_TRUE(record(journal));
  // The file and the pending list still agree after a normal append follows the cut.
  EXPECT_EQ(envelopes_in(primary()), journal.state.lock()->pending);
}

// The journal goes on in a recovery file after a torn primary; an append to that file is then
// caught in flight. The next start keeps the recovery file's actions and cuts the tail, and never
// hands out again what was salvaged from the primary and already committed.
class RecoveryFileTornTailTest : public JournalTest, public ::testing::WithParamInterface<TailShape> {};

TEST_P(RecoveryFileTornTailTest, KeepsItsActionsAndDeliversNothingCommittedAgain) {
  // Five sound frames and a torn tail, so the first start salvages them into a recovery file.
  write_primary(frames_of(5) + GetParam().bytes);
  std::filesystem::path recovery;
  std::vector<json> owed;
  {
    ActionJournal journal;
    ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
    const auto batches = next_action_batches(journal).value();
    ASSERT_EQ(batches.size(), 1u);
    // Committing the one batch hands off everything salvaged, so only the three later actions stay
    // owed.
    ASSERT_TRUE(commit_action_batch(journal, batches[0].batch_id).value());
    for (const char* stage : {"six", "seven", "eight"}) ASSERT_TRUE(record(journal, stage));
    owed = journal.state.lock()->pending;
    recovery = journal_path(journal);
  }
  const std::string sound = bytes_of(recovery);
  {
    // The tail is appended as if an append to the recovery file had been cut short.
    std::ofstream out(recovery, std::ios::binary | std::ios::app);
    out.write(GetParam().bytes.data(), static_cast<std::streamsize>(GetParam().bytes.size()));
  }

  ActionJournal next;
  ASSERT_TRUE(open_action_journal(next, primary(), clock_));
  EXPECT_EQ(journal_path(next), recovery);
  EXPECT_EQ(next.state.lock()->pending, owed);
  EXPECT_FALSE(next.state.lock()->gap_recorded);
  // The torn tail is cut off, back to the bytes the journal last left sound.
  EXPECT_EQ(bytes_of(recovery), sound);
  EXPECT_EQ(recovery_files(), std::vector<std::filesystem::path>{recovery});

  ASSERT_TRUE(record(next, "nine"));
  ActionJournal later;
  ASSERT_TRUE(open_action_journal(later, primary(), clock_));
  // Four: the three owed actions and "nine", which went in after the cut tail with nothing
  // salvaged twice.
  EXPECT_EQ(pending_count(later), 4u);
}

INSTANTIATE_TEST_SUITE_P(Tails, RecoveryFileTornTailTest, ::testing::ValuesIn(torn_tail_shapes()), tail_shape_name);

// After a commit emptied the recovery file, the blocks an append lands in may still hold frames
// that file held before, copies long committed; a power loss can leave them as the torn tail.
// Behind later actions a tail is only a tail: nothing it names is owed, and no gap is recorded
// for it. In the emptied file, only a frame cut short is the tail of an append: anything else
// unsound there could be what the file was written with, so it is damage, and the copies it may
// have held come back from the journal file with a gap.
struct StaleTail {
  const char* name;
  // Builds the tail from an earlier frame's bytes.
  std::string (*from)(const std::string& earlier_frame);
  // True only where the tail could be an append stopped part way.
  bool cut_short;
};

const StaleTail kStaleTails[] = {
    {"first_150_bytes_of_an_earlier_frame", [](const std::string& frame) { return frame.substr(0, 150); }, true},
    {"an_earlier_frame_with_one_bit_flipped",
     [](const std::string& frame) {
       std::string stale = frame;
       // The frame keeps its length, but the flipped bit makes it unsound.
       stale[stale.size() - 10] ^= 0x01;
       return stale;
     },
     false},
    {"an_earlier_payload_without_its_header", [](const std::string& frame) { return frame.substr(kFrameHeaderBytes); },
     false},
};

class StaleTailTest : public JournalTest,
                      public ::testing::WithParamInterface<std::tuple<StaleTail, bool>> {};

TEST_P(StaleTailTest, IsATailOnlyWhereAnAppendCouldHaveLeftIt) {
  const auto& [tail, recorded_since] = GetParam();
  {
    ActionJournal writer;
    ASSERT_TRUE(open_action_journal(writer, primary(), clock_));
    for (const char* stage : {"p1", "p2", "p3", "p4", "p5"}) ASSERT_TRUE(record(writer, stage));
  }
  // Forty zero bytes tear the journal file, so the next start carries its five frames into a
  // recovery file.
  write_primary(bytes_of(primary()) + std::string(40, '\0'));
  std::filesystem::path recovery;
  std::string earlier;
  std::vector<json> owed;
  std::vector<json> copies;
  {
    ActionJournal journal;
    ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
    recovery = journal_path(journal);
    earlier = bytes_of(recovery);
    copies = journal.state.lock()->pending;
    // Leaves out the last pending entry, the gap, so only the copies of the five actions remain.
    copies.pop_back();
    const auto batches = next_action_batches(journal).value();
    ASSERT_TRUE(commit_action_batch(journal, batches.at(0).batch_id).value());
    // The commit leaves the recovery file empty, and the tail is then written into that emptied
    // file.
    ASSERT_EQ(bytes_of(recovery), "");
    if (recorded_since) {
      for (const char* stage : {"after", "the_commit"}) ASSERT_TRUE(record(journal, stage));
    }
    owed = journal.state.lock()->pending;
  }
  const std::string sound = bytes_of(recovery);
  // The earlier file's second frame: the copy of the journal file's second action.
  const auto length_at = [&](std::size_t at) {
    // Reads the frame's two-byte little-endian length and adds the header. If the length bytes are
    // 0x40 then 0x01 (320), the frame takes kFrameHeaderBytes + 320 bytes.
    return kFrameHeaderBytes + (static_cast<std::uint8_t>(earlier[at]) | static_cast<std::uint8_t>(earlier[at + 1]) << 8);
  };
  const std::string earlier_frame = earlier.substr(length_at(0), length_at(length_at(0)));
  // Longer than 300 bytes, so the 150-byte cut really ends inside the frame.
  ASSERT_GT(earlier_frame.size(), 300u);
  ASSERT_TRUE(write_file_synced(recovery, sound + tail.from(earlier_frame)));

  if (recorded_since || tail.cut_short) {
    // Two starts in a row, to show the first one's cut leaves nothing for the second to redo.
    for (int start = 0; start < 2; ++start) {
      ActionJournal next;
      ASSERT_TRUE(open_action_journal(next, primary(), clock_));
      EXPECT_EQ(next.state.lock()->pending, owed) << "start " << start;
      EXPECT_FALSE(next.state.lock()->gap_recorded) << "start " << start;
      EXPECT_EQ(bytes_of(recovery), sound);
    }
    return;
  }
  std::vector<json> offered;
  for (int start = 0; start < 2; ++start) {
    ActionJournal next;
    ASSERT_TRUE(open_action_journal(next, primary(), clock_));
    const std::vector<json> pending = next.state.lock()->pending;
    // The copies come back from the journal file, followed by one gap for the damage.
    ASSERT_EQ(pending.size(), copies.size() + 1) << "start " << start;
    EXPECT_EQ(std::vector<json>(pending.begin(), pending.end() - 1), copies) << "start " << start;
    EXPECT_EQ(pending.back()["type"], "runtime.collection.gap") << "start " << start;
    if (start == 1) {
      EXPECT_EQ(pending, offered);
    }
    offered = pending;
    // Only the first start records the gap, and the second start offers it again without adding
    // another.
    EXPECT_EQ(next.state.lock()->gap_recorded, start == 0) << "start " << start;
  }
}

INSTANTIATE_TEST_SUITE_P(Tails, StaleTailTest, ::testing::Combine(::testing::ValuesIn(kStaleTails), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<StaleTail, bool>>& info) {
                           // A name such as
                           // "first_150_bytes_of_an_earlier_frame_in_an_emptied_file".
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_behind_later_actions" : "_in_an_emptied_file");
                         });

TEST_F(JournalRecoveryTest, RewritesAKilledStartLeftUnrenamedAreRemoved) {
  write_primary(frames_of(2));
  const auto directory = primary().parent_path();
  // The rewrite sibling of the journal file, and the sibling of a recovery file name that no file
  // has, both stand for rewrites a killed start left.
  const auto of_primary = journal_rewrite_sibling(primary());
  const auto of_a_new_recovery_file =
      journal_rewrite_sibling(directory / ("actions-recovery-" + new_prefixed_id("rec") + ".bin"));
  // A .tmp file that is neither sibling, so the start must leave it alone.
  const auto unrelated = directory / "notes.tmp";
  for (const auto& path : {of_primary, of_a_new_recovery_file, unrelated})
    ASSERT_TRUE(write_file_synced(path, frames_of(1)));

  ActionJournal journal;
  ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
  EXPECT_FALSE(std::filesystem::exists(of_primary));
  EXPECT_FALSE(std::filesystem::exists(of_a_new_recovery_file));
  EXPECT_TRUE(std::filesystem::exists(unrelated));
  // The journal file's two frames are still offered, and the removed siblings add nothing.
  EXPECT_EQ(pending_count(journal), 2u);
}

}  // namespace
}  // namespace quenlark::test
