// A power loss caught an append in flight, and the file's grown end shows blocks it held before:
// a window of its earlier content, holding whole frames of actions already committed and of
// actions still owed. That end is the torn append's, whatever it holds: no committed action is
// offered again, no action twice, and no gap stands for it.
#include <algorithm>
#include <set>

#include "journal_fixture.h"

namespace quenlark::test {
namespace {

enum class Held { journal_file, recovery_file };

// Where the window of earlier content starts, counted in that content's frames (from its end
// when negative).
struct WindowStart {
  const char* name;
  int frame;
  std::ptrdiff_t shift;
};

const WindowStart kStarts[] = {
    {"inside_the_first_frames_length", 0, 2},
    {"inside_the_first_frames_digest", 0, 17},
    {"inside_the_first_frames_payload", 0, 90},
    {"inside_the_third_frames_payload", 2, 200},
    {"just_before_the_fourth_frame", 3, -3},
    {"at_an_owed_frame", -2, 0},
    {"at_a_committed_frame_of_the_same_run", 1, 0},
};

struct WindowCase {
  Held file;
  WindowStart start;
  // Zeros where the append's first block never landed, ahead of the stale blocks.
  std::size_t zeros;
  // Bytes of the earlier content left out at the window's end.
  std::size_t short_by;
};

std::vector<std::size_t> frame_starts(const std::string& bytes) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at + kFrameHeaderBytes <= bytes.size();) {
    starts.push_back(at);
    std::uint32_t length = 0;
    for (std::size_t index = 4; index-- > 0;) length = (length << 8) | static_cast<std::uint8_t>(bytes[at + index]);
    at += kFrameHeaderBytes + length;
  }
  return starts;
}

class StaleWindowTest : public JournalTest, public ::testing::WithParamInterface<WindowCase> {
 protected:
  struct Journal {
    std::filesystem::path file;
    // What the file held before the runtime acknowledged its first five actions.
    std::string earlier;
    std::vector<std::string> committed;
    std::vector<json> owed;
  };

  void record_probes(ActionJournal& journal, std::initializer_list<const char*> stages) {
    for (const char* stage : stages) {
      clock_.advance(Milliseconds(40));
      ASSERT_TRUE(record(journal, stage));
    }
  }

  // One run recorded p1 to p7; the runtime acknowledged p1 to p5, and the file holds p6 and p7.
  Journal in_the_journal_file() {
    Journal made;
    ActionJournal run;
    EXPECT_TRUE(open_action_journal(run, primary(), clock_));
    record_probes(run, {"p1", "p2", "p3", "p4", "p5"});
    commit_five_after_two_more(run, made);
    return made;
  }

  // A torn journal file of p1 to p5; the next run carried them over into a recovery file with
  // the gap and recorded p6 and p7; the runtime acknowledged the copies and the gap.
  Journal in_a_recovery_file() {
    {
      ActionJournal writer;
      EXPECT_TRUE(open_action_journal(writer, primary(), clock_));
      record_probes(writer, {"p1", "p2", "p3", "p4", "p5"});
    }
    write_primary(bytes_of(primary()) + std::string(40, '\0'));
    clock_.advance(Milliseconds(60'000));
    Journal made;
    ActionJournal run;
    EXPECT_TRUE(open_action_journal(run, primary(), clock_));
    commit_five_after_two_more(run, made);
    return made;
  }

  void commit_five_after_two_more(ActionJournal& run, Journal& made) {
    const auto batches = next_action_batches(run).value();
    for (const ActionBatch& batch : batches)
      for (const std::string& id : ids_of(batch.actions)) made.committed.push_back(id);
    record_probes(run, {"p6", "p7"});
    made.file = journal_path(run);
    made.earlier = bytes_of(made.file);
    for (const ActionBatch& batch : batches) ASSERT_TRUE(commit_action_batch(run, batch.batch_id).value());
    made.owed = run.state.lock()->pending;
  }

  static std::vector<json> offered(ActionJournal& journal) {
    std::vector<json> actions;
    const std::vector<ActionBatch> batches = next_action_batches(journal).value();
    for (const ActionBatch& batch : batches)
      actions.insert(actions.end(), batch.actions.begin(), batch.actions.end());
    return actions;
  }
};

TEST_P(StaleWindowTest, OffersNothingCommittedNothingTwiceAndNoGapForIt) {
  const WindowCase& tear = GetParam();
  const Journal made = tear.file == Held::journal_file ? in_the_journal_file() : in_a_recovery_file();
  ASSERT_EQ(made.owed.size(), 2u);
  const auto starts = frame_starts(made.earlier);
  const std::size_t frame = tear.start.frame < 0 ? starts.size() - static_cast<std::size_t>(-tear.start.frame)
                                                 : static_cast<std::size_t>(tear.start.frame);
  ASSERT_GT(starts.size(), frame);
  const auto from = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(starts[frame]) + tear.start.shift);
  const std::string window = made.earlier.substr(from, made.earlier.size() - from - tear.short_by);
  ASSERT_TRUE(write_file_synced(made.file, bytes_of(made.file) + std::string(tear.zeros, '\0') + window));

  for (int start = 0; start < 2; ++start) {
    const std::string context = "start " + std::to_string(start);
    ActionJournal next;
    ASSERT_TRUE(open_action_journal(next, primary(), clock_));
    const std::vector<json> actions = offered(next);
    const std::vector<std::string> ids = ids_of(actions);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << context << ": an action twice";
    for (const std::string& id : made.committed)
      EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0) << context << ": committed " << id << " came back";
    // The torn journal file itself is a fault, noted once by the start that carries it over.
    std::vector<json> expected_owed = made.owed;
    const bool gap_of_the_fault = tear.file == Held::journal_file;
    ASSERT_EQ(actions.size(), expected_owed.size() + (gap_of_the_fault ? 1 : 0)) << context << json(actions).dump(1);
    EXPECT_EQ(ids_of(std::vector<json>(actions.begin(), actions.begin() + 2)), ids_of(expected_owed)) << context;
    if (gap_of_the_fault) {
      EXPECT_EQ(actions.back()["type"], "runtime.collection.gap") << context;
    }
    EXPECT_EQ(next.state.lock()->gap_recorded, gap_of_the_fault && start == 0) << context;
  }
}

std::vector<WindowCase> window_cases() {
  std::vector<WindowCase> cases;
  for (Held file : {Held::journal_file, Held::recovery_file})
    for (const WindowStart& start : kStarts) {
      // An earlier frame of another run is told by its time only behind unsound bytes: directly
      // behind the last sound frame it could be a copy the file was written with.
      const bool of_another_run = file == Held::recovery_file && std::string(start.name).starts_with("at_a_committed");
      if (!of_another_run) cases.push_back({file, start, 0, 0});
      cases.push_back({file, start, 100, 30});
    }
  return cases;
}

std::string window_case_name(const ::testing::TestParamInfo<WindowCase>& info) {
  return std::string(info.param.file == Held::journal_file ? "journal_file_" : "recovery_file_") +
         info.param.start.name + (info.param.zeros > 0 ? "_behind_zeros_and_cut_short" : "");
}

INSTANTIATE_TEST_SUITE_P(Windows, StaleWindowTest, ::testing::ValuesIn(window_cases()), window_case_name);

}  // namespace
}  // namespace quenlark::test
