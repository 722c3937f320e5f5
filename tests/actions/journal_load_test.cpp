/*
 * Checks how opening a journal treats the journal file it finds. A file with no sound frame is
 * kept unchanged, and a new recovery file starts with a gap alone. A torn tail after sound frames
 * keeps the file too, but those frames are copied into the recovery file ahead of the gap, once
 * across starts. A few stray bytes after the frames are trimmed instead, with no gap and no
 * recovery file. le32 and digest_bytes build a frame by hand, as a little-endian length and a
 * SHA-256 digest in front of the payload.
 */
#include <cstdint>

#include "actions/journal_storage.h"
#include "core/digest.h"
#include "journal_fixture.h"

namespace quenlark::test {
namespace {

// Lowest byte first, so le32(5) gives the bytes 05 00 00 00.
std::string le32(std::uint32_t value) {
  std::string bytes;
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
  return bytes;
}

std::string digest_bytes(const std::string& payload) {
  const Sha256 digest = sha256(payload);
  // The digest's raw bytes, copied as they are, not in hex.
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

struct FaultRow {
  const char* name;
  std::string bytes;
};

class JournalLoadFaultTest : public JournalTest, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(JournalLoadFaultTest, PreservesTheFileAndStartsARecoveryFileWithTheGap) {
  write_primary(GetParam().bytes);
  ActionJournal journal;
  ASSERT_TRUE(open_action_journal(journal, primary(), clock_));

  // The faulty file is kept byte for byte rather than trimmed or replaced.
  EXPECT_EQ(bytes_of(primary()), GetParam().bytes);
  const auto recovery = recovery_files();
  ASSERT_EQ(recovery.size(), 1u);
  EXPECT_EQ(journal_path(journal), recovery[0]);
  const auto envelopes = envelopes_in(recovery[0]);
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes[0]["type"], "runtime.collection.gap");
  // The gap alone, with causal_index 1 and one pending action; no action from the faulty file is
  // carried over.
  EXPECT_EQ(envelopes[0]["body"], (json{{"reason", "corrupt_native_recovery_preserved"}, {"status", "recorded"}}));
  EXPECT_EQ(envelopes[0]["causal_index"], 1);
  EXPECT_EQ(pending_count(journal), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, JournalLoadFaultTest,
    ::testing::Values(
        FaultRow{"garbage_only", std::string(100, '\x5a')},
        FaultRow{"digest_over_non_json", le32(5) + digest_bytes("{nope") + "{nope"},
        FaultRow{"json_array", frame_of_text(R"([{"contract":"quenlark.action.v1"}])")},
        FaultRow{"wrong_contract", frame_of_text(R"({"contract":"quenlark.action.v2"})")},
        FaultRow{"nested_too_deep", frame_of_text(R"({"contract":"quenlark.action.v1","body":)" +
                                                  std::string(100'000, '[') + std::string(100'000, ']') + "}")},
        FaultRow{"torn_first_payload", frames_of(1).substr(0, frames_of(1).size() - 1)},
        FaultRow{"torn_first_digest", le32(10) + std::string(7, 'd')},
        FaultRow{"oversized_file", frames_of(1) + std::string(0x400001 - frames_of(1).size(), '\0')},
        FaultRow{"frames_4097", frames_of(4097)}),
    [](const ::testing::TestParamInfo<FaultRow>& info) { return std::string(info.param.name); });

// A power loss while an append was in flight leaves a tail after the last sound frame. The file
// is kept as it is, but the sound frames before the tail start the new recovery file, before the gap.
class JournalTornTailTest : public JournalTest, public ::testing::WithParamInterface<TailShape> {
 protected:
  // Four sound frames, followed by the shape under test.
  std::string torn_file() const { return frames_of(4) + GetParam().bytes; }
  std::vector<json> first_four() const {
    return {stored_envelope(1), stored_envelope(2), stored_envelope(3), stored_envelope(4)};
  }
};

TEST_P(JournalTornTailTest, TheSoundFramesBeforeATornTailComeBackBeforeTheGap) {
  const std::string torn = torn_file();
  write_primary(torn);
  ActionJournal journal;
  ASSERT_TRUE(open_action_journal(journal, primary(), clock_));

  EXPECT_EQ(bytes_of(primary()), torn);
  const auto recovery = recovery_files();
  ASSERT_EQ(recovery.size(), 1u);
  EXPECT_EQ(journal_path(journal), recovery[0]);
  auto envelopes = envelopes_in(recovery[0]);
  ASSERT_EQ(envelopes.size(), 5u);
  const json gap = envelopes.back();
  envelopes.pop_back();
  EXPECT_EQ(envelopes, first_four());
  EXPECT_EQ(gap["type"], "runtime.collection.gap");
  EXPECT_EQ(gap["body"]["reason"], "corrupt_native_recovery_preserved");
  // The gap gets causal_index 5 and act-4 as its parent, so it is chained after the four copies.
  EXPECT_EQ(gap["causal_index"], 5);
  EXPECT_EQ(gap["parent_action_ids"], json::array({"act-4"}));
  EXPECT_EQ(journal.state.lock()->recorded_bytes, bytes_of(recovery[0]).size());

  const auto batches = next_action_batches(journal).value();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].actions.size(), 5u);
  // All five are offered in one batch, with the copies first.
  EXPECT_EQ(std::vector<json>(batches[0].actions.begin(), batches[0].actions.begin() + 4), first_four());
}

TEST_P(JournalTornTailTest, TheCopiedFramesSurviveACrashAndAreNotDeliveredTwice) {
  write_primary(torn_file());
  {
    ActionJournal crashed;
    // The journal is dropped without any commit, as if the process had died after opening it.
    ASSERT_TRUE(open_action_journal(crashed, primary(), clock_));
  }
  ActionJournal journal;
  ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
  ASSERT_EQ(recovery_files().size(), 1u);
  // Five rather than ten: the second start reuses the recovery file instead of copying the frames
  // again.
  EXPECT_EQ(pending_count(journal), 5u);

  const auto batches = next_action_batches(journal).value();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_TRUE(commit_action_batch(journal, batches[0].batch_id).value());
  ActionJournal later;
  ASSERT_TRUE(open_action_journal(later, primary(), clock_));
  // After the commit, a later start has nothing pending and still only the one recovery file.
  EXPECT_EQ(pending_count(later), 0u);
  EXPECT_EQ(recovery_files().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Tails, JournalTornTailTest, ::testing::ValuesIn(torn_tail_shapes()), tail_shape_name);

struct SoundRow {
  const char* name;
  std::string bytes;
  std::size_t frames;
};

class JournalLoadSoundTest : public JournalTest, public ::testing::WithParamInterface<SoundRow> {};

TEST_P(JournalLoadSoundTest, LoadsEveryCompleteFrameWithoutAGap) {
  write_primary(GetParam().bytes);
  ActionJournal journal;
  ASSERT_TRUE(open_action_journal(journal, primary(), clock_));

  EXPECT_TRUE(recovery_files().empty());
  EXPECT_EQ(journal_path(journal), primary());
  EXPECT_EQ(pending_count(journal), GetParam().frames);
  EXPECT_FALSE(journal.state.lock()->gap_recorded);
  // Torn bytes after the last frame are gone, so the next frame lands where a reader expects it.
  const std::string clean = frames_of(GetParam().frames);
  // For example, with one_stray_byte the file shrinks back to the size of frames_of(2), and
  // recorded_bytes matches it.
  EXPECT_EQ(bytes_of(primary()).size(), clean.size());
  EXPECT_EQ(journal.state.lock()->recorded_bytes, clean.size());
}

INSTANTIATE_TEST_SUITE_P(
    Sound, JournalLoadSoundTest,
    ::testing::Values(SoundRow{"empty_file", "", 0}, SoundRow{"one_stray_byte", frames_of(2) + "\x01", 2},
                      SoundRow{"three_stray_bytes", frames_of(2) + std::string("\x10\0\0", 3), 2},
                      SoundRow{"frames_4096", frames_of(4096), 4096}),
    [](const ::testing::TestParamInfo<SoundRow>& info) { return std::string(info.param.name); });

TEST_F(JournalLoadSoundTest, AnActionAfterStrayBytesSurvivesTheNextStart) {
  write_primary(frames_of(2) + std::string("\x07\x00", 2));
  {
    ActionJournal journal;
    ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
    // The new action is appended where the trimmed bytes were.
    ASSERT_TRUE(record(journal));
  }
  ActionJournal next;
  ASSERT_TRUE(open_action_journal(next, primary(), clock_));
  EXPECT_TRUE(recovery_files().empty());
  // Three is the two stored frames plus the recorded action, loaded from the journal file with no
  // recovery file.
  EXPECT_EQ(pending_count(next), 3u);
}

}  // namespace
}  // namespace quenlark::test
