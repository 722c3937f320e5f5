#include <cstdint>

#include "actions/journal_storage.h"
#include "core/digest.h"
#include "journal_fixture.h"

namespace quenlark::test {
namespace {

std::string le32(std::uint32_t value) {
  std::string bytes;
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
  return bytes;
}

std::string digest_bytes(const std::string& payload) {
  const Sha256 digest = sha256(payload);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string flipped_payload_byte() {
  std::string bytes = frames_of(2);
  bytes[bytes.size() - 3] ^= 0x01;
  return bytes;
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

  EXPECT_EQ(bytes_of(primary()), GetParam().bytes);
  const auto recovery = recovery_files();
  ASSERT_EQ(recovery.size(), 1u);
  EXPECT_EQ(journal_path(journal), recovery[0]);
  const auto envelopes = envelopes_in(recovery[0]);
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes[0]["type"], "runtime.collection.gap");
  EXPECT_EQ(envelopes[0]["body"], (json{{"reason", "corrupt_native_recovery_preserved"}, {"status", "recorded"}}));
  EXPECT_EQ(envelopes[0]["causal_index"], 1);
  EXPECT_EQ(pending_count(journal), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, JournalLoadFaultTest,
    ::testing::Values(
        FaultRow{"zero_length", frames_of(1) + le32(0) + std::string(32, '\0') + "x"},
        FaultRow{"length_over_limit", frames_of(1) + le32(0x400001) + std::string(40, 'x')},
        FaultRow{"flipped_payload_byte", flipped_payload_byte()},
        FaultRow{"digest_over_non_json", le32(5) + digest_bytes("{nope") + "{nope"},
        FaultRow{"json_array", frame_of_text(R"([{"contract":"quenlark.action.v1"}])")},
        FaultRow{"wrong_contract", frame_of_text(R"({"contract":"quenlark.action.v2"})")},
        FaultRow{"nested_too_deep", frame_of_text(R"({"contract":"quenlark.action.v1","body":)" +
                                                  std::string(100'000, '[') + std::string(100'000, ']') + "}")},
        FaultRow{"truncated_payload", frames_of(2).substr(0, frames_of(2).size() - 1)},
        FaultRow{"truncated_digest", frames_of(1) + le32(10) + std::string(7, 'd')},
        FaultRow{"oversized_file", frames_of(1) + std::string(0x400001 - frames_of(1).size(), '\0')},
        FaultRow{"frames_4097", frames_of(4097)}),
    [](const ::testing::TestParamInfo<FaultRow>& info) { return std::string(info.param.name); });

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
    ASSERT_TRUE(record(journal));
  }
  ActionJournal next;
  ASSERT_TRUE(open_action_journal(next, primary(), clock_));
  EXPECT_TRUE(recovery_files().empty());
  EXPECT_EQ(pending_count(next), 3u);
}

}  // namespace
}  // namespace quenlark::test
