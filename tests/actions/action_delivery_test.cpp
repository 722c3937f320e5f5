/*
 * Tests how pending journal actions are handed out in batches and committed. next_action_batches
 * cuts the pending actions, for example 250 into 100, 100 and 50, each batch with its own id. It
 * offers that same cut until every batch is acknowledged, even if actions are recorded meanwhile.
 * commit_action_batch returns true only for the acknowledgement that completes the delivery. At
 * that point the primary file is rewritten to hold just what came after the cut, or removed if
 * nothing did. A restart, including one after a crash halfway through the rewrite, loses no owed
 * action. The last two tests cover the one-line JSON control message and its size boundary.
 */
#include <set>

#include "actions/action_batch.h"
#include "actions/journal_storage.h"
#include "journal_fixture.h"

namespace quenlark::test {
namespace {

class ActionDeliveryTest : public JournalTest {
 protected:
  // Zero writes no frames, so the journal opens with nothing pending.
  void open_with(std::size_t preloaded) {
    if (preloaded > 0) write_primary(frames_of(preloaded));
    ASSERT_TRUE(open_action_journal(journal_, primary(), clock_));
  }
  // Both helpers unwrap with value(), so they are only for calls expected to succeed.
  std::vector<ActionBatch> deliver() { return next_action_batches(journal_).value(); }
  bool ack(const std::string& id) { return commit_action_batch(journal_, id).value(); }

  ActionJournal journal_;
};

TEST_F(ActionDeliveryTest, Cuts250ActionsInto100And100And50AndHandsTheSameOutAgain) {
  open_with(250);
  const auto batches = deliver();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].actions.size(), 100u);
  EXPECT_EQ(batches[1].actions.size(), 100u);
  EXPECT_EQ(batches[2].actions.size(), 50u);
  // Action 101 opens the second batch, so the cut keeps the stored order.
  EXPECT_EQ(batches[1].actions.front(), stored_envelope(101));
  const std::set<std::string> ids{batches[0].batch_id, batches[1].batch_id, batches[2].batch_id};
  EXPECT_EQ(ids.size(), 3u);

  // A recording after the cut must not alter the delivery already offered: the ids and contents
  // stay the same.
  ASSERT_TRUE(record(journal_));
  const auto again = deliver();
  ASSERT_EQ(again.size(), 3u);
  for (std::size_t index = 0; index < 3; ++index) {
    EXPECT_EQ(again[index].batch_id, batches[index].batch_id);
    EXPECT_EQ(again[index].actions, batches[index].actions);
  }
}

TEST_F(ActionDeliveryTest, OnlyTheLastAcknowledgementRemovesTheCommittedFrames) {
  open_with(250);
  const auto batches = deliver();
  const std::string before = bytes_of(primary());
  // A repeated ack, an ack for a later batch and an unknown id all return false and leave the file
  // byte-for-byte unchanged. After these, only batch 1 is still unacknowledged.
  EXPECT_FALSE(ack(batches[0].batch_id));
  EXPECT_FALSE(ack(batches[0].batch_id));
  EXPECT_FALSE(ack(batches[2].batch_id));
  EXPECT_FALSE(ack("bat-unknown"));
  EXPECT_EQ(bytes_of(primary()), before);
  EXPECT_EQ(pending_count(journal_), 250u);

  // This completes the delivery. Nothing was recorded after the cut, so the file is removed and
  // the recorded byte count drops to 0.
  EXPECT_TRUE(ack(batches[1].batch_id));
  EXPECT_FALSE(std::filesystem::exists(primary()));
  EXPECT_EQ(journal_.state.lock()->recorded_bytes, 0u);
  EXPECT_FALSE(ack(batches[1].batch_id));
  ASSERT_TRUE(record(journal_));
  // After a commit that emptied the journal, the next action has no parent.
  EXPECT_EQ(journal_.state.lock()->pending.back()["parent_action_ids"], json::array());
}

TEST_F(ActionDeliveryTest, AnActionRecordedAfterTheCutSurvivesTheCommit) {
  open_with(3);
  const auto batches = deliver();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_TRUE(record(journal_, "after_cut"));
  const json late = journal_.state.lock()->pending.back();

  EXPECT_TRUE(ack(batches[0].batch_id));
  // Only the late action survives. The file is rewritten to just its frame, and last_action_id
  // still names it, so chaining continues from it.
  EXPECT_EQ(envelopes_in(primary()), std::vector<json>{late});
  EXPECT_EQ(journal_.state.lock()->recorded_bytes, bytes_of(primary()).size());
  EXPECT_EQ(journal_.state.lock()->last_action_id, late["action_id"].get<std::string>());
  const auto next = deliver();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].actions, std::vector<json>{late});
}

TEST_F(ActionDeliveryTest, NothingPendingStartsNoDelivery) {
  open_with(0);
  EXPECT_TRUE(deliver().empty());
  EXPECT_FALSE(ack("bat-anything"));
}

// Offers go on unchanged however many runtimes came and went: only the last acknowledgement
// ends a delivery, and what was recorded meanwhile waits for the next one.
TEST_F(ActionDeliveryTest, ADeliveryIsOfferedUnchangedUntilEveryBatchIsAcknowledged) {
  open_with(150);
  const auto first = deliver();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_FALSE(ack(first[0].batch_id));
  ASSERT_TRUE(record(journal_, "after_cut"));
  const json late = journal_.state.lock()->pending.back();
  // Offers 2 through 6 return the original two batches; the late action is not folded in.
  for (int offer = 2; offer <= 6; ++offer) {
    SCOPED_TRACE(offer);
    const auto again = deliver();
    ASSERT_EQ(again.size(), 2u);
    for (std::size_t index = 0; index < 2; ++index) {
      EXPECT_EQ(again[index].batch_id, first[index].batch_id);
      EXPECT_EQ(again[index].actions, first[index].actions);
    }
  }

  // Completing the delivery leaves exactly the late action pending.
  EXPECT_TRUE(ack(first[1].batch_id));
  EXPECT_EQ(journal_.state.lock()->pending, std::vector<json>{late});
}

// The commit itself, then a start as after a crash: what was acknowledged is gone, and every
// action recorded after the cut comes back, in order and chained.
TEST_F(ActionDeliveryTest, ACommitThenACrashLosesNothingOwed) {
  open_with(4);
  const auto batches = deliver();
  ASSERT_TRUE(record(journal_, "after_cut"));
  ASSERT_TRUE(record(journal_, "after_cut_too"));
  const std::vector<json> pending = journal_.state.lock()->pending;
  // The last two pending entries are the ones recorded after the cut, and they are what the
  // restart must hold.
  const std::vector<json> owed(pending.end() - 2, pending.end());
  ASSERT_TRUE(ack(batches[0].batch_id));

  ActionJournal restarted;
  ASSERT_TRUE(open_action_journal(restarted, primary(), clock_));
  EXPECT_EQ(restarted.state.lock()->pending, owed);
  // The restart leaves neither a rewrite sibling nor a recovery file behind.
  EXPECT_FALSE(std::filesystem::exists(journal_rewrite_sibling(primary())));
  EXPECT_TRUE(recovery_files().empty());
}

// A crash between a commit's two steps leaves the staged rewrite beside the untouched file.
TEST_F(ActionDeliveryTest, ARewriteStagedBeforeACrashIsSetAsideAndTheFileStillHoldsEverything) {
  open_with(4);
  const auto batches = deliver();
  ASSERT_TRUE(record(journal_, "after_cut"));
  const auto everything = journal_.state.lock()->pending;
  const std::string before = bytes_of(primary());
  // The first half of the commit's rewrite runs; the host dies before the rename.
  ASSERT_TRUE(stage_journal_rewrite(primary(), encode_envelope_frames({everything.back()}).value()));
  // Staging alone leaves the primary file untouched.
  EXPECT_EQ(bytes_of(primary()), before);

  ActionJournal restarted;
  ASSERT_TRUE(open_action_journal(restarted, primary(), clock_));
  // The restart reads the untouched primary, so it holds both the cut and the late action. It
  // removes the staged sibling without keeping it as a recovery file.
  EXPECT_EQ(restarted.state.lock()->pending, everything);
  EXPECT_FALSE(std::filesystem::exists(journal_rewrite_sibling(primary())));
  EXPECT_TRUE(recovery_files().empty());
}

// The file is removed before the commit. The commit reports an error, yet memory drops the
// committed actions and keeps only the one recorded afterwards, and no file is recreated.
TEST_F(ActionDeliveryTest, ACommitWhoseFileVanishedKeepsMemoryCommittedAndSaysSo) {
  open_with(2);
  const auto batches = deliver();
  ASSERT_TRUE(record(journal_));
  std::filesystem::remove(primary());
  EXPECT_EQ(commit_action_batch(journal_, batches[0].batch_id).error(),
            "native Action recovery could not be compacted");
  EXPECT_EQ(pending_count(journal_), 1u);
  EXPECT_FALSE(std::filesystem::exists(primary()));
}

TEST(ActionBatchControlLineTest, CarriesTheBatchInByteOrderOnOneLine) {
  const ActionBatch batch{"bat-1", {json{{"b", 1}, {"a", 2}}}};
  // Keys come out sorted at every level, and the line ends in a newline.
  EXPECT_EQ(control_line_text(action_batch_control_message(batch)).value(),
            R"({"batch":{"actions":[{"a":2,"b":1}],"batch_id":"bat-1","contract":"quenlark.action-batch.v1"},)"
            R"("contract":"quenlark.desktop-runtime-control.v1","event":"action_recovery_batch"})"
            "\n");
}

TEST(ActionBatchControlLineTest, SendsAtMost524288BytesOfJson) {
  // overhead is the size of {"p":""}, so the filler brings the JSON to exactly 524,288 bytes, or
  // 524,289 with the newline. One byte more is refused, and so is a string that is not valid
  // UTF-8.
  const std::size_t overhead = to_compact_json(json{{"p", ""}}).size();
  const json largest{{"p", std::string(524'288 - overhead, 'x')}};
  EXPECT_EQ(control_line_text(largest).value().size(), 524'289u);
  const json too_large{{"p", std::string(524'289 - overhead, 'x')}};
  EXPECT_EQ(control_line_text(too_large).error(), "The desktop runtime control response exceeded its boundary.");
  EXPECT_EQ(control_line_text(json{{"p", "\xff"}}).error(), "The desktop runtime control response is invalid.");
}

}  // namespace
}  // namespace quenlark::test
