// Damage inside a journal file (bytes that fail with sound frames behind them) is not the torn
// tail of an append in flight: every action whose frame is intact comes back or stays committed,
// a gap stands where the damage was, and the damaged file stays on disk as it is.
#include <algorithm>
#include <chrono>
#include <random>

#include "journal_fixture.h"

namespace quenlark::test {
namespace {

// Where each frame of a sound file starts and how long it is.
struct FrameSpan {
  std::size_t offset;
  std::size_t length;
};

std::vector<FrameSpan> frame_spans(const std::string& bytes) {
  std::vector<FrameSpan> spans;
  for (std::size_t at = 0; at + kFrameHeaderBytes <= bytes.size();) {
    std::uint32_t length = 0;
    for (std::size_t index = 4; index-- > 0;) length = (length << 8) | static_cast<std::uint8_t>(bytes[at + index]);
    spans.push_back({at, kFrameHeaderBytes + length});
    at += kFrameHeaderBytes + length;
  }
  return spans;
}

struct DamageShape {
  const char* name;
  void (*apply)(std::string& bytes, FrameSpan frame);
};

const DamageShape kShapes[] = {
    {"flipped_length_bit", [](std::string& bytes, FrameSpan frame) { bytes[frame.offset] ^= 0x10; }},
    {"flipped_digest_bit", [](std::string& bytes, FrameSpan frame) { bytes[frame.offset + 4 + 7] ^= 0x20; }},
    {"flipped_payload_bit",
     [](std::string& bytes, FrameSpan frame) { bytes[frame.offset + frame.length - frame.length / 3] ^= 0x01; }},
    {"zeroed_length", [](std::string& bytes, FrameSpan frame) { bytes.replace(frame.offset, 4, 4, '\0'); }},
    {"cut_in_the_middle",
     [](std::string& bytes, FrameSpan frame) { bytes.erase(frame.offset + kFrameHeaderBytes + 5, frame.length / 3); }},
};

// The journal's files on disk as a start finds them, and what the runtime was already told.
struct Situation {
  std::string primary;
  std::string damaged_file;  // a copy of the primary, or the recovery file
  std::vector<json> in_damaged_file;
  std::vector<std::string> committed;
  std::vector<std::string> copied_from_primary;
};

class JournalDamageFixture : public JournalTest {
 protected:
  std::filesystem::path directory() const { return primary().parent_path(); }

  // A journal file of six actions.
  Situation damaged_journal_file() {
    write_primary(frames_of(6));
    std::vector<json> actions;
    for (std::size_t index = 1; index <= 6; ++index) actions.push_back(stored_envelope(index));
    return Situation{frames_of(6), primary().string(), actions, {}, {}};
  }

  // The real journal: a journal file whose last append was torn, the recovery file a start made
  // of its five sound actions and the gap, and four actions of that run. With `commit`, the
  // runtime acknowledged what the start loaded before the four were recorded.
  Situation recovery_file_of_a_torn_journal(bool commit) {
    {
      ActionJournal writer;
      EXPECT_TRUE(open_action_journal(writer, primary(), clock_));
      for (const char* stage : {"p1", "p2", "p3", "p4", "p5"}) EXPECT_TRUE(record(writer, stage));
    }
    const std::string torn = bytes_of(primary()) + std::string(40, '\0');
    write_primary(torn);
    Situation situation;
    situation.primary = torn;
    ActionJournal journal;
    EXPECT_TRUE(open_action_journal(journal, primary(), clock_));
    const std::vector<json> loaded = journal.state.lock()->pending;
    for (std::size_t index = 0; index + 1 < loaded.size(); ++index)
      situation.copied_from_primary.push_back(loaded[index].at("action_id").get<std::string>());
    if (commit) {
      const auto batches = next_action_batches(journal).value();
      EXPECT_TRUE(commit_action_batch(journal, batches.at(0).batch_id).value());
      situation.committed = ids_of(loaded);
    }
    for (const char* stage : {"o1", "o2", "o3", "o4"}) EXPECT_TRUE(record(journal, stage));
    situation.damaged_file = journal_path(journal).string();
    situation.in_damaged_file = journal.state.lock()->pending;
    return situation;
  }

  std::vector<json> offered(ActionJournal& journal) {
    std::vector<json> actions;
    const std::vector<ActionBatch> batches = next_action_batches(journal).value();
    for (const ActionBatch& batch : batches)
      actions.insert(actions.end(), batch.actions.begin(), batch.actions.end());
    return actions;
  }

  // Where the damaged file is kept: the journal file stays in place, a recovery file is set aside.
  std::filesystem::path kept_at(const Situation& situation) const {
    if (situation.damaged_file == primary().string()) return primary();
    return damaged_recovery_path(situation.damaged_file);
  }
};

enum class File { journal_file, recovery_file_owing_the_copies, recovery_file_after_a_commit };
enum class Place { first_frame, second_frame, frame_before_the_last };

struct DamageCase {
  DamageShape shape;
  File file;
  Place place;
};

std::string case_name(const ::testing::TestParamInfo<DamageCase>& info) {
  static const char* files[] = {"journal_file", "recovery_file_owing_the_copies", "recovery_file_after_a_commit"};
  static const char* places[] = {"first_frame", "second_frame", "frame_before_the_last"};
  return std::string(info.param.shape.name) + "_in_" + places[static_cast<int>(info.param.place)] + "_of_" +
         files[static_cast<int>(info.param.file)];
}

class JournalDamageTest : public JournalDamageFixture, public ::testing::WithParamInterface<DamageCase> {
 protected:
  Situation situation() {
    switch (GetParam().file) {
      case File::journal_file: return damaged_journal_file();
      case File::recovery_file_owing_the_copies: return recovery_file_of_a_torn_journal(false);
      default: return recovery_file_of_a_torn_journal(true);
    }
  }
  std::size_t damaged_frame(std::size_t frames) const {
    switch (GetParam().place) {
      case Place::first_frame: return 0;
      case Place::second_frame: return 1;
      default: return frames - 2;
    }
  }
};

TEST_P(JournalDamageTest, EveryIntactActionComesBackOnceWithAGapWhereTheDamageWas) {
  const Situation before = situation();
  std::string bytes = bytes_of(before.damaged_file);
  const auto spans = frame_spans(bytes);
  ASSERT_EQ(spans.size(), before.in_damaged_file.size());
  const std::size_t hit = damaged_frame(spans.size());
  GetParam().shape.apply(bytes, spans[hit]);
  ASSERT_TRUE(write_file_synced(before.damaged_file, bytes));

  // Every intact frame's action, in order; the damaged one too when the journal file still holds
  // it intact, and a gap right behind what came before the damage.
  std::vector<std::string> expected = ids_of(before.in_damaged_file);
  const std::string lost = expected[hit];
  const auto copied = before.copied_from_primary;
  const bool put_back = std::find(copied.begin(), copied.end(), lost) != copied.end();
  if (!put_back) expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(hit));
  const std::size_t gap_at = hit + (put_back ? 1 : 0);

  ActionJournal journal;
  ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
  const std::vector<json> actions = offered(journal);
  ASSERT_EQ(actions.size(), expected.size() + 1) << json(actions).dump(1);
  ASSERT_TRUE(is_gap(actions[gap_at])) << json(actions).dump(1);
  EXPECT_EQ(actions[gap_at]["body"]["reason"], "corrupt_native_recovery_preserved");
  std::vector<json> without_gap = actions;
  without_gap.erase(without_gap.begin() + static_cast<std::ptrdiff_t>(gap_at));
  EXPECT_EQ(ids_of(without_gap), expected);
  const std::vector<std::string> offered_ids = ids_of(actions);
  for (const std::string& id : before.committed)
    EXPECT_EQ(std::count(offered_ids.begin(), offered_ids.end(), id), 0) << "committed action " << id << " came back";

  // The damaged file is on disk as it was, intact frames and damage alike; the primary too.
  EXPECT_EQ(bytes_of(kept_at(before)), bytes);
  if (kept_at(before) != primary()) {
    EXPECT_EQ(bytes_of(primary()), before.primary);
  }
  EXPECT_FALSE(std::filesystem::exists(before.damaged_file) && kept_at(before) != primary());

  // The gap is recorded once: the next start offers the same actions and no further gap.
  ActionJournal next;
  ASSERT_TRUE(open_action_journal(next, primary(), clock_));
  EXPECT_EQ(ids_of(next.state.lock()->pending), ids_of(actions));
  EXPECT_FALSE(next.state.lock()->gap_recorded);
}

std::vector<DamageCase> all_cases() {
  std::vector<DamageCase> cases;
  for (const DamageShape& shape : kShapes)
    for (File file : {File::journal_file, File::recovery_file_owing_the_copies, File::recovery_file_after_a_commit})
      for (Place place : {Place::first_frame, Place::second_frame, Place::frame_before_the_last})
        cases.push_back({shape, file, place});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Shapes, JournalDamageTest, ::testing::ValuesIn(all_cases()), case_name);

// One bit flipped anywhere in a recovery file that the real journal wrote, over and over: the
// copies of the journal file's actions still owed or already committed, the gap and the run's
// own actions. A flip in the last frame is the torn tail of an append and is cut without a gap;
// anywhere else it is damage.
TEST_F(JournalDamageFixture, NoSingleBitFlipInARecoveryFileLosesAnIntactFramesAction) {
  constexpr int kTrials = 300;
  constexpr auto kBudget = std::chrono::seconds(60);
  struct Template {
    Situation situation;
    std::filesystem::path recovery;
    std::string recovery_bytes;
  };
  const auto wipe = [&] {
    std::filesystem::remove_all(directory());
    std::filesystem::create_directories(directory());
  };
  std::vector<Template> templates;
  for (bool commit : {false, true}) {
    Situation situation = recovery_file_of_a_torn_journal(commit);
    const std::filesystem::path recovery = situation.damaged_file;
    templates.push_back({situation, recovery, bytes_of(recovery)});
    wipe();
  }

  std::mt19937 random(41);
  const auto deadline = std::chrono::steady_clock::now() + kBudget;
  int trial = 0;
  // The budget trims the flips past the hundred that mean something, never those.
  for (; trial < kTrials && (trial < 100 || std::chrono::steady_clock::now() < deadline); ++trial) {
    const Template& chosen = templates[std::uniform_int_distribution<std::size_t>(0, 1)(random)];
    std::string bytes = chosen.recovery_bytes;
    const std::size_t bit = std::uniform_int_distribution<std::size_t>(0, bytes.size() * 8 - 1)(random);
    bytes[bit / 8] ^= static_cast<char>(1 << (bit % 8));
    const auto spans = frame_spans(chosen.recovery_bytes);
    std::size_t hit = 0;
    while (spans[hit].offset + spans[hit].length <= bit / 8) ++hit;
    const bool tail = hit + 1 == spans.size();
    wipe();
    write_primary(chosen.situation.primary);
    ASSERT_TRUE(write_file_synced(chosen.recovery, bytes));

    const std::vector<std::string> in_file = ids_of(chosen.situation.in_damaged_file);
    std::vector<std::string> expected = in_file;
    const auto& copied = chosen.situation.copied_from_primary;
    if (std::find(copied.begin(), copied.end(), in_file[hit]) == copied.end())
      expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(hit));

    ActionJournal journal;
    ASSERT_TRUE(open_action_journal(journal, primary(), clock_));
    std::vector<std::string> kept;
    std::size_t new_gaps = 0;
    for (const json& action : offered(journal)) {
      const std::string id = action.at("action_id").get<std::string>();
      if (std::find(in_file.begin(), in_file.end(), id) != in_file.end() ||
          std::find(copied.begin(), copied.end(), id) != copied.end())
        kept.push_back(id);
      else if (is_gap(action))
        ++new_gaps;
    }
    const std::string context = "trial " + std::to_string(trial) + ": bit " + std::to_string(bit) + " in frame " +
                                std::to_string(hit) + " of " + std::to_string(spans.size()) +
                                (chosen.situation.committed.empty() ? ", copies owed" : ", copies committed");
    ASSERT_EQ(kept, expected) << context;
    ASSERT_EQ(new_gaps, tail ? 0u : 1u) << context;
    ASSERT_EQ(bytes_of(tail ? chosen.recovery : damaged_recovery_path(chosen.recovery)),
              tail ? chosen.recovery_bytes.substr(0, spans[hit].offset) : bytes)
        << context;
  }
  EXPECT_GE(trial, 100) << "too few flips fit the time budget to mean much";
}

}  // namespace
}  // namespace quenlark::test
