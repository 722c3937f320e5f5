/*
 * Tests recording actions into the journal. A journal that was never opened returns false and uses
 * no causal index. An unknown type or a non-object body is an error that also uses no index.
 * Actions are chained by parent id and causal index, and reopening continues both. A failed append
 * queues nothing but uses its index, and a FIFO at the journal path is refused without blocking.
 * Past 4,096 pending actions or near the byte limit, recording is refused after one capacity-gap
 * attempt. A lock poisoned by an exception makes every entry point report the state unavailable.
 */
#include "journal_fixture.h"
#include "fake/fifo.h"

namespace quenlark::test {
namespace {

using ActionJournalTest = JournalTest;

TEST_F(ActionJournalTest, ClosedJournalRecordsNothing) {
  ActionJournal journal;
  // A closed journal yields false rather than an error, and the causal counter stays at 0.
  EXPECT_EQ(record_action(journal, clock_, "runtime.process.entered", json::object()), Result<bool>(false));
  EXPECT_EQ(journal.state.lock()->causal_counter, 0u);
}

TEST_F(ActionJournalTest, RefusesAnUnknownTypeOrABodyThatIsNotAnObject) {
  ActionJournal journal;
  ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
  EXPECT_EQ(record_action(journal, clock_, "runtime.process.enteredx", json::object()).error(),
            "native Action type or body is invalid");
  EXPECT_EQ(record_action(journal, clock_, "runtime.process.entered", json::array()).error(),
            "native Action type or body is invalid");
  // Validation runs before the counter moves, unlike a failed append, which does use up its index.
  EXPECT_EQ(journal.state.lock()->causal_counter, 0u);
}

TEST_F(ActionJournalTest, RefusesAPathWithoutParent) {
  ActionJournal journal;
  // A bare file name has no parent directory, so opening fails and no path is stored.
  EXPECT_EQ(open_action_journal(journal, "native-recovery.bin", clock_).error(),
            "native Action recovery has no parent");
  EXPECT_FALSE(journal.state.lock()->path);
}

TEST_F(ActionJournalTest, ChainsActionsOfOneSession) {
  ActionJournal journal;
  ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
  // The clock advances 1500 ms after opening, which becomes the first action's monotonic offset.
  clock_.advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(record(journal, "first"));
  ASSERT_TRUE(record(journal, "second"));

  const auto envelopes = envelopes_in(primary());
  ASSERT_EQ(envelopes.size(), 2u);
  EXPECT_EQ(envelopes[0]["parent_action_ids"], json::array());
  EXPECT_EQ(envelopes[1]["parent_action_ids"], json::array({envelopes[0]["action_id"]}));
  EXPECT_EQ(envelopes[0]["session_anchor"], envelopes[1]["correlation_id"]);
  EXPECT_EQ(envelopes[0]["monotonic_offset_ms"], 1500);
  EXPECT_EQ(envelopes[1]["causal_index"], 2);
  // The file and the in-memory pending list hold the same envelopes in the same order.
  EXPECT_EQ(envelopes, journal.state.lock()->pending);
}

TEST_F(ActionJournalTest, ReopenContinuesTheParentAndTheCausalIndex) {
  std::string last_id;
  {
    ActionJournal journal;
    ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
    ASSERT_TRUE(record(journal));
    ASSERT_TRUE(record(journal));
    // The first journal goes out of scope here. The reopen reads both frames back and resumes from
    // this id, so the next action gets causal index 3.
    last_id = journal.state.lock()->last_action_id.value();
  }
  ActionJournal journal;
  ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
  ASSERT_TRUE(record(journal));
  const json newest = journal.state.lock()->pending.back();
  EXPECT_EQ(newest["parent_action_ids"], json::array({last_id}));
  EXPECT_EQ(newest["causal_index"], 3);
  EXPECT_EQ(pending_count(journal), 3u);
}

TEST_F(ActionJournalTest, AFailedAppendQueuesNothingButUsesUpItsIndex) {
  // A directory at the journal path lets opening succeed but makes every append fail.
  std::filesystem::create_directories(primary());
  ActionJournal journal;
  ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
  EXPECT_EQ(record(journal), false);
  EXPECT_EQ(record_action(journal, clock_, "runtime.startup.phase", json::object()).error(),
            "native Action recovery append failed");
  EXPECT_EQ(pending_count(journal), 0u);
  // Two attempts, two indices used, nothing pending.
  EXPECT_EQ(journal.state.lock()->causal_counter, 2u);
}

// Neither the start nor a recording may wait on a FIFO left where the journal belongs.
TEST_F(ActionJournalTest, AFifoAtTheJournalPathIsRefusedWithoutWaiting) {
  ASSERT_TRUE(fake::make_fifo(primary()));
  ActionJournal journal;
  Result<bool> recorded = false;
  // The block must finish with no one on the other end of the FIFO, so neither the open nor the
  // append may wait for a peer.
  EXPECT_TRUE(fake::finishes_without_fifo_peer({primary()}, [&] {
    ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
    recorded = record_action(journal, clock_, "runtime.startup.phase", json::object());
  }));
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error(), "native Action recovery append failed");
  EXPECT_EQ(pending_count(journal), 0u);
  // The FIFO is left in place rather than replaced.
  EXPECT_TRUE(std::filesystem::is_fifo(primary()));
}

TEST_F(ActionJournalTest, The4096thActionIsKeptAndTheNextIsRefusedWithOneGapTry) {
  write_primary(frames_of(4095));
  ActionJournal journal;
  ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
  ASSERT_TRUE(record(journal));
  ASSERT_EQ(pending_count(journal), 4096u);
  const std::string full = bytes_of(primary());

  // Each refusal returns false, and the first also tries a capacity gap, which the same limit
  // refuses; the file stays unchanged. The counter shows 4,096 + 3: both refused actions and the
  // gap attempt each used an index.
  EXPECT_FALSE(record(journal));
  EXPECT_FALSE(record(journal));
  EXPECT_TRUE(journal.state.lock()->gap_recorded);
  EXPECT_EQ(bytes_of(primary()), full);
  EXPECT_EQ(journal.state.lock()->causal_counter, 4096u + 3u);
}

TEST_F(ActionJournalTest, AGapThatStillFitsIsAppendedWhenTheFileIsFull) {
  // A single big body takes the file close to its limit; the small gap still fits behind it.
  ActionJournal journal;
  ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
  // The first body leaves roughly 2,000 bytes minus envelope and frame overhead. A 1,500-byte body
  // no longer fits, but the small gap does, taking causal index 3 after the filler's 1 and the
  // refused action's 2.
  const std::size_t room = kMaxJournalFileBytes - 2000;
  ASSERT_TRUE(record_action(journal, clock_, "runtime.startup.phase",
                            json{{"filler", std::string(room - 1200, 'x')}})
                  .value());
  EXPECT_FALSE(record_action(journal, clock_, "runtime.startup.phase", json{{"filler", std::string(1500, 'y')}})
                   .value());
  const auto envelopes = envelopes_in(primary());
  ASSERT_EQ(envelopes.size(), 2u);
  EXPECT_EQ(envelopes[1]["body"]["reason"], "native_recovery_capacity_exhausted");
  EXPECT_EQ(envelopes[1]["causal_index"], 3);
}

}  // namespace
}  // namespace quenlark::test

namespace quenlark::test {
namespace {

TEST_F(ActionJournalTest, APoisonedLockMakesEveryOperationSayTheStateIsUnavailable) {
  ActionJournal journal;
  ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
  // Throwing while the lock guard is alive poisons the lock; afterwards every operation, including
  // reopening, returns the unavailable error.
  try {
    auto held = journal.state.lock();
    throw std::runtime_error("holder ended with a panic");
  } catch (const std::runtime_error&) {
  }
  const std::string unavailable = "native Action state is unavailable";
  EXPECT_EQ(record_action(journal, clock_, "runtime.startup.phase", json::object()).error(), unavailable);
  EXPECT_EQ(next_action_batches(journal).error(), unavailable);
  EXPECT_EQ(commit_action_batch(journal, "bat-1").error(), unavailable);
  EXPECT_EQ(open_action_journal(journal, primary(), clock_).error(), unavailable);
}

}  // namespace
}  // namespace quenlark::test
