/*
 * Gives each test its own temporary directory, with the journal file at
 * actions/native-recovery.bin inside it, and removes the directory when the test ends. It also
 * builds the inputs the journal tests write: framed envelopes, made one by one or in runs, and the
 * torn tails a power loss can leave after them. Helpers read back what a test needs to check: a
 * file's bytes, the recovery files beside the journal file, and the path and pending count held in
 * the journal's locked state. offered_over_starts stands for several process starts in a row, each
 * one acknowledging everything it is offered.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "actions/action_frame.h"
#include "actions/journal_load.h"
#include "actions/action_journal.h"
#include "actions/journal_recovery.h"
#include "core/files.h"
#include "core/json.h"
#include "core/random.h"
#include "fake/manual_clock.h"

namespace quenlark::test {

// A private directory per test with the journal's file paths in it.
class JournalTest : public ::testing::Test {
 protected:
  // The random 16-hex-digit suffix keeps the directories of concurrent tests apart. The journal
  // file sits one level down so that recovery_files can scan the directory it shares with its
  // recovery files.
  JournalTest()
      : directory_(std::filesystem::temp_directory_path() / ("quenlark-actions-" + random_hex(16))),
        primary_(directory_ / "actions" / "native-recovery.bin") {}
  ~JournalTest() override {
    // The error_code overload of remove_all is used so that a failed removal is ignored rather
    // than thrown from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  const std::filesystem::path& primary() const { return primary_; }

  void write_primary(const std::string& bytes) {
    std::filesystem::create_directories(primary_.parent_path());
    // A fatal assertion in a void helper returns only from this helper, so a caller keeps running
    // after a failed write unless it checks for a fatal failure itself.
    ASSERT_TRUE(write_file_synced(primary_, bytes));
  }

  // A missing file reads as "<missing>", so comparing it against expected contents, even empty
  // contents, fails and shows why.
  static std::string bytes_of(const std::filesystem::path& path) { return read_file(path).value_or("<missing>"); }

  // Lists only the names that is_recovery_file_name accepts, in directory-iteration order, which
  // the standard leaves unspecified. directory_iterator throws if the journal's directory does not
  // exist yet.
  std::vector<std::filesystem::path> recovery_files() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(primary_.parent_path()))
      if (is_recovery_file_name(entry.path().filename().string())) found.push_back(entry.path());
    return found;
  }

  // Calls value() on the stored path, so it is only for a journal that has a path.
  std::filesystem::path journal_path(ActionJournal& journal) { return journal.state.lock()->path.value(); }
  std::size_t pending_count(ActionJournal& journal) { return journal.state.lock()->pending.size(); }

  // What the given number of starts offer, each delivery acknowledged in full.
  std::vector<json> offered_over_starts(int starts) {
    // Each pass opens a fresh journal to stand for a new start, takes every batch it offers and
    // commits each one. What one start cannot offer therefore appears in a later pass, and nothing
    // committed comes back.
    std::vector<json> offered;
    for (int start = 0; start < starts; ++start) {
      ActionJournal journal;
      EXPECT_TRUE(open_action_journal(journal, primary(), clock_));
      // value() turns a failure to make batches into a thrown exception instead of an empty list.
      const std::vector<ActionBatch> batches = next_action_batches(journal).value();
      for (const ActionBatch& batch : batches) {
        offered.insert(offered.end(), batch.actions.begin(), batch.actions.end());
        EXPECT_TRUE(commit_action_batch(journal, batch.batch_id).has_value());
      }
    }
    return offered;
  }

  bool record(ActionJournal& journal, std::string_view stage = "probe") {
    auto recorded = record_action(journal, clock_, "runtime.startup.phase", json{{"stage", stage}});
    // Gives false both when record_action fails and when it returns false.
    return recorded.value_or(false);
  }

  // One manual clock is shared by every journal a test opens, so time moves only when a test moves
  // it.
  fake::ManualClock clock_;

 private:
  std::filesystem::path directory_;
  std::filesystem::path primary_;
};

// A small sound envelope as an earlier run could have left it.
inline json stored_envelope(std::size_t index) {
  return json{{"action_id", "act-" + std::to_string(index)}, {"contract", "quenlark.action.v1"}};
}

// value() requires the payload to encode; the tests only frame payloads that do.
inline std::string frame_of_text(const std::string& payload) { return encode_action_frame(payload).value(); }

// An envelope whose body is `pad` bytes of padding, so that a test can fill a file by count or by
// bytes; its id sorts with its index.
inline json envelope_with_pad(std::size_t index, std::size_t pad) {
  char id[16];
  // The index is zero-padded to six digits, so ids compare in index order for every index below a
  // million; for example, act-000009 sorts before act-000010.
  std::snprintf(id, sizeof id, "act-%06zu", index);
  return json{{"action_id", id}, {"body", {{"pad", std::string(pad, 'p')}}}, {"contract", "quenlark.action.v1"}};
}

inline std::string frames_with_pad(std::size_t count, std::size_t pad) {
  std::string bytes;
  // Indexes start at 1, so frames_with_pad(n, pad) is a prefix of frames_with_pad(n + 1, pad).
  for (std::size_t index = 1; index <= count; ++index) bytes += frame_of_text(to_compact_json(envelope_with_pad(index, pad)));
  return bytes;
}

inline std::vector<std::string> ids_of(const std::vector<json>& actions) {
  std::vector<std::string> ids;
  for (const json& action : actions) ids.push_back(action.at("action_id").get<std::string>());
  return ids;
}

inline bool is_gap(const json& action) { return action.at("type") == "runtime.collection.gap"; }

inline std::string frames_of(std::size_t count) {
  std::string bytes;
  // frames_of(5) is a byte prefix of frames_of(6). The full-disk fixture relies on this to take
  // the first 50 bytes of the sixth frame as a torn tail.
  for (std::size_t index = 1; index <= count; ++index) bytes += frame_of_text(to_compact_json(stored_envelope(index)));
  return bytes;
}

// What a power loss can leave after the last sound frame, where an append was in flight: the
// frame cut short, zeros where the data never landed, a wild length, stale bytes.
struct TailShape {
  // Becomes the gtest parameter name through tail_shape_name, so it may hold only letters, digits
  // and underscores.
  const char* name;
  std::string bytes;
};

inline std::vector<TailShape> torn_tail_shapes() {
  // Every shape derives from a real frame for envelope 99, built the same way as the sound frames
  // it follows.
  const std::string next = frame_of_text(to_compact_json(stored_envelope(99)));
  std::string stale = next;
  // Leaves the first 36 bytes of next as they are and overwrites every later byte with a fixed
  // pattern.
  for (std::size_t index = 36; index < stale.size(); ++index) stale[index] = static_cast<char>(index * 131 + 7);
  std::string noise;
  // A fixed expression rather than a random source, so the 64 bytes are the same on every run and
  // failures reproduce.
  for (unsigned index = 0; index < 64; ++index) noise += static_cast<char>((index * 2654435761u) >> 13);
  return {
      {"cut_inside_the_digest", next.substr(0, 4 + 20)},
      {"cut_inside_the_payload", next.substr(0, 36 + 5)},
      {"cut_one_byte_short", next.substr(0, next.size() - 1)},
      {"eight_zero_bytes", std::string(8, '\0')},
      {"zeros_as_long_as_a_frame", std::string(next.size(), '\0')},
      {"length_ff_ff_ff_ff", std::string(4, '\xff') + std::string(36, 'x')},
      {"length_past_the_end", std::string("\xe8\x03\0\0", 4) + next.substr(4, 40)},
      {"stale_payload_under_its_header", stale},
      {"garbage", noise},
  };
}

inline std::string tail_shape_name(const ::testing::TestParamInfo<TailShape>& info) { return info.param.name; }

inline std::vector<json> envelopes_in(const std::filesystem::path& path) {
  auto loaded = load_journal_file(path);
  // Returns an empty list when the file cannot be loaded, so a missing or unreadable file looks
  // the same as an empty one.
  return loaded ? loaded->envelopes : std::vector<json>{};
}

}  // namespace quenlark::test
