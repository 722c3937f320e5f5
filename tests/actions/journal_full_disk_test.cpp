// A start that finds a torn journal file on a full disk cannot write the recovery file that would
// carry its sound frames over. Nothing it leaves may look like that file to a later start: the
// journal file stays their source until a start with room writes them, with the gap.
#include "fake/small_disk.h"
#include "journal_fixture.h"

namespace quenlark::test {
namespace {

class JournalFullDiskTest : public JournalTest {
 protected:
  void SetUp() override {
    // A 512 KiB disk is made over the journal's directory. Where that cannot be done here, the
    // whole test is skipped rather than failed.
    auto disk = fake::SmallDisk::mount_over(primary().parent_path(), 512 * 1024);
    if (!disk) GTEST_SKIP() << "a full disk cannot be made here: " << disk.error();
    disk_ = std::move(*disk);
    // Five sound frames followed by the first 50 bytes of the sixth frame, a torn tail. The file
    // is written while the disk still has room.
    write_primary(frames_of(5) + frames_of(6).substr(frames_of(5).size(), 50));
  }

  // Copies the pending list out under the state lock.
  std::vector<json> offered(ActionJournal& journal) { return journal.state.lock()->pending; }

  static std::vector<json> first_five() {
    return {stored_envelope(1), stored_envelope(2), stored_envelope(3), stored_envelope(4), stored_envelope(5)};
  }

  static void expect_copies_and_gap(const std::vector<json>& actions, const std::vector<json>& copies) {
    // Requires exactly the copies in order followed by a single gap. The dump of every action
    // makes a failed count readable.
    ASSERT_EQ(actions.size(), copies.size() + 1) << json(actions).dump(1);
    EXPECT_EQ(std::vector<json>(actions.begin(), actions.begin() + static_cast<std::ptrdiff_t>(copies.size())),
              copies);
    EXPECT_EQ(actions.back()["type"], "runtime.collection.gap");
    EXPECT_EQ(actions.back()["body"]["reason"], "corrupt_native_recovery_preserved");
  }

  // As a member of the derived fixture, it is destroyed before JournalTest's destructor removes
  // the directory.
  std::unique_ptr<fake::SmallDisk> disk_;
};

TEST_F(JournalFullDiskTest, AStartOnAFullDiskWritesNothingALaterStartTakesForTheCopies) {
  // The disk is filled before the first open, so the copies of the five sound frames cannot be
  // written.
  disk_->fill();
  {
    ActionJournal full;
    const auto opened = open_action_journal(full, primary(), clock_);
    // The error carries the operating system's own message for the failed append.
    EXPECT_EQ(opened.error(), "native Action recovery append failed: No space left on device (os error 28)");
    // Offering actions that no file holds would lose them if this start ended.
    EXPECT_TRUE(offered(full).empty()) << "actions offered that no file holds";
    const auto refused = record_action(full, clock_, "runtime.startup.phase", json{{"stage", "full"}});
    // record_action refuses too, with the same prefix but without the operating-system detail.
    EXPECT_EQ(refused.error(), "native Action recovery append failed");
    // The core claim: a failed attempt leaves no partial recovery file for a later start to take
    // as holding the copies.
    EXPECT_TRUE(recovery_files().empty());
  }
  {
    ActionJournal still_full;
    // A second start on the still-full disk fails the same way and also leaves no file.
    EXPECT_FALSE(open_action_journal(still_full, primary(), clock_));
    EXPECT_TRUE(recovery_files().empty());
  }

  disk_->make_room();
  ActionJournal roomy;
  ASSERT_TRUE(open_action_journal(roomy, primary(), clock_));
  // The start with room writes the five copies and then the gap, and offers exactly those six.
  expect_copies_and_gap(offered(roomy), first_five());
  ASSERT_EQ(recovery_files().size(), 1u);
  EXPECT_EQ(envelopes_in(recovery_files()[0]), offered(roomy));

  ActionJournal later;
  ASSERT_TRUE(open_action_journal(later, primary(), clock_));
  // The later start loads the existing recovery file as it is: the same six actions, with no
  // copies made twice.
  EXPECT_EQ(offered(later), offered(roomy));
  // No new gap is recorded, so the one gap stays the only one.
  EXPECT_FALSE(later.state.lock()->gap_recorded);
}

TEST_F(JournalFullDiskTest, RoomLaterInTheSameRunWritesTheCopiesAndTheGapAheadOfTheAction) {
  disk_->fill();
  ActionJournal journal;
  // The open fails, but the same journal object is used afterwards; that is the path this test
  // checks.
  EXPECT_FALSE(open_action_journal(journal, primary(), clock_));
  disk_->make_room();
  ASSERT_TRUE(record(journal, "with_room"));

  const std::vector<json> actions = offered(journal);
  // Seven is the five copies, the gap and the action recorded once there is room.
  ASSERT_EQ(actions.size(), 7u);
  expect_copies_and_gap(std::vector<json>(actions.begin(), actions.end() - 1), first_five());
  EXPECT_EQ(actions.back()["body"]["stage"], "with_room");
  EXPECT_EQ(actions.back()["causal_index"], 7);
  // The recorded action gets causal_index 7 and the gap, at actions[5], as its only parent, so it
  // is chained behind the carried-over records.
  EXPECT_EQ(actions.back()["parent_action_ids"], json::array({actions[5]["action_id"]}));
  ASSERT_EQ(recovery_files().size(), 1u);
  EXPECT_EQ(envelopes_in(recovery_files()[0]), actions);
  // recorded_bytes matches the file's size, so the next append lands at its end.
  EXPECT_EQ(journal.state.lock()->recorded_bytes, bytes_of(recovery_files()[0]).size());

  ActionJournal next;
  ASSERT_TRUE(open_action_journal(next, primary(), clock_));
  EXPECT_EQ(offered(next), actions);
}

// The salvage of a damaged recovery file cannot be written either: the damaged file stays as it
// is, none of its actions is offered yet, and a start with room salvages it once.
TEST_F(JournalFullDiskTest, ADamagedRecoveryFileWaitsForRoomAndIsThenSalvagedOnce) {
  std::filesystem::path recovery;
  std::vector<json> held;
  {
    ActionJournal first;
    ASSERT_TRUE(open_action_journal(first, primary(), clock_));
    recovery = journal_path(first);
    held = offered(first);
  }
  // Six is the five copies from the torn journal file plus the gap.
  ASSERT_EQ(held.size(), 6u);
  std::string damaged = bytes_of(recovery);
  // Flips one bit five bytes into the payload of the second frame. The offset skips the whole
  // first frame and then the second frame's header, so act-2 is the frame damaged.
  damaged[frame_of_text(to_compact_json(stored_envelope(1))).size() + kFrameHeaderBytes + 5] ^= 0x02;
  ASSERT_TRUE(write_file_synced(recovery, damaged));
  // The disk is filled only after the damaged file is written, so the salvage itself is what
  // cannot be written.
  disk_->fill();
  {
    ActionJournal full;
    // Unlike the torn-journal case, the open succeeds, yet it offers nothing and leaves the
    // damaged file byte for byte.
    ASSERT_TRUE(open_action_journal(full, primary(), clock_));
    EXPECT_TRUE(offered(full).empty());
    EXPECT_EQ(recovery_files(), std::vector<std::filesystem::path>{recovery});
    EXPECT_EQ(bytes_of(recovery), damaged);
  }

  disk_->make_room();
  std::vector<json> salvaged;
  {
    ActionJournal roomy;
    ASSERT_TRUE(open_action_journal(roomy, primary(), clock_));
    salvaged = offered(roomy);
  }
  // Seven is the six held actions, with act-2 put back intact, plus a new gap right after it.
  ASSERT_EQ(salvaged.size(), 7u) << json(salvaged).dump(1);
  EXPECT_EQ(std::vector<json>(salvaged.begin(), salvaged.begin() + 2), std::vector<json>(held.begin(), held.begin() + 2));
  EXPECT_EQ(salvaged[2]["type"], "runtime.collection.gap");
  EXPECT_EQ(std::vector<json>(salvaged.begin() + 3, salvaged.end()), std::vector<json>(held.begin() + 2, held.end()));
  // The damaged bytes are kept unchanged under the path damaged_recovery_path gives.
  EXPECT_EQ(bytes_of(damaged_recovery_path(recovery)), damaged);

  ActionJournal later;
  ASSERT_TRUE(open_action_journal(later, primary(), clock_));
  EXPECT_EQ(offered(later), salvaged);
  // The salvage is not repeated: the later start loads the salvaged file and records no new gap.
  EXPECT_FALSE(later.state.lock()->gap_recorded);
}

// Room for the gap but not for the copies: the start opens the journal on a recovery file that
// holds the gap alone and records its actions behind it, but offers nothing until the copies are
// written ahead of the gap; nothing it wrote is taken for them by a later start.
class JournalNearlyFullDiskTest : public JournalFullDiskTest {
 protected:
  static json padded(std::size_t index) {
    json envelope = stored_envelope(index);
    // A 1000-byte pad makes 200 copies take well over the 64 KiB left free later, while the gap
    // still fits.
    envelope["body"] = json{{"pad", std::string(1000, 'p')}};
    return envelope;
  }
  void SetUp() override {
    JournalFullDiskTest::SetUp();
    // GTEST_SKIP in the base SetUp returns only from that function, so the skip has to be checked
    // here.
    if (IsSkipped()) return;
    std::string frames;
    for (std::size_t index = 1; index <= 200; ++index) frames += frame_of_text(to_compact_json(padded(index)));
    // Replaces the base fixture's file with 200 padded frames followed by the first 300 bytes of
    // the first of them, a torn tail. It is written while the disk still has room.
    write_primary(frames + frames.substr(0, 300));
    for (std::size_t index = 1; index <= 200; ++index) copies_.push_back(padded(index));
  }
  // Flattens every batch next_action_batches gives into one list, without committing any of them.
  std::vector<json> offered_now(ActionJournal& journal) {
    std::vector<json> actions;
    const std::vector<ActionBatch> batches = next_action_batches(journal).value();
    for (const ActionBatch& batch : batches) actions.insert(actions.end(), batch.actions.begin(), batch.actions.end());
    return actions;
  }
  std::vector<json> copies_;
};

TEST_F(JournalNearlyFullDiskTest, TheStartRunsAndTheCopiesAreOfferedOnceWhenThereIsRoom) {
  disk_->leave_free(64 * 1024);
  // Both tight starts open, record and offer nothing, and the recovery-file count stays at one, so
  // the second start does not make another file.
  for (int start = 0; start < 2; ++start) {
    ActionJournal tight;
    ASSERT_TRUE(open_action_journal(tight, primary(), clock_)) << "start " << start;
    EXPECT_TRUE(record(tight, "tight_" + std::to_string(start))) << "start " << start;
    EXPECT_TRUE(offered_now(tight).empty()) << "start " << start;
    ASSERT_EQ(recovery_files().size(), 1u);
  }

  disk_->make_room();
  std::vector<json> offered;
  {
    ActionJournal roomy;
    ASSERT_TRUE(open_action_journal(roomy, primary(), clock_));
    // The roomy start records no new gap; the gap written by the first tight start stays the only
    // one.
    EXPECT_FALSE(roomy.state.lock()->gap_recorded);
    offered = offered_now(roomy);
  }
  // 203 is the 200 copies, one gap and the two actions of the tight starts, with the copies ahead
  // of the gap.
  ASSERT_EQ(offered.size(), copies_.size() + 3) << json(offered).dump(1);
  EXPECT_EQ(std::vector<json>(offered.begin(), offered.begin() + 200), copies_);
  EXPECT_EQ(offered[200]["type"], "runtime.collection.gap");
  EXPECT_EQ(offered[201]["body"]["stage"], "tight_0");
  EXPECT_EQ(offered[202]["body"]["stage"], "tight_1");

  ActionJournal later;
  ASSERT_TRUE(open_action_journal(later, primary(), clock_));
  // The later start's pending list equals what was offered, so nothing is offered twice.
  EXPECT_EQ(later.state.lock()->pending, offered);
}

TEST_F(JournalNearlyFullDiskTest, RoomLaterInTheSameRunCarriesTheCopiesOverAheadOfTheGap) {
  disk_->leave_free(64 * 1024);
  ActionJournal journal;
  ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
  ASSERT_TRUE(record(journal, "tight"));
  EXPECT_TRUE(offered_now(journal).empty());
  disk_->make_room();
  const std::vector<json> offered = offered_now(journal);
  // 202 is the 200 copies, the gap and the single tight action, offered in the same run once there
  // is room.
  ASSERT_EQ(offered.size(), copies_.size() + 2);
  EXPECT_EQ(std::vector<json>(offered.begin(), offered.begin() + 200), copies_);
  EXPECT_EQ(offered[200]["type"], "runtime.collection.gap");
  EXPECT_EQ(offered[201]["body"]["stage"], "tight");
  // The journal's own file holds exactly what was offered, in the same order.
  EXPECT_EQ(envelopes_in(journal_path(journal)), offered);
}

}  // namespace
}  // namespace quenlark::test
