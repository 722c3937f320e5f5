#pragma once

#include <chrono>
#include <cstdio>
#include <fstream>

#include "journal_fixture.h"

namespace quenlark::test {

// A faulty journal file beside three recovery files of earlier runs: A (100 actions, oldest),
// W (full by count) and R (5, newest). `carried` says whether A holds the faulty file's sound
// frames, carried over by an earlier start; if not, the next start carries them over (with a
// gap) behind R. Files of earlier hosts have no place in their names: the times of their first
// actions order them.
struct FilesCase {
  const char* name;
  bool carried;
  bool earlier_host_names;
};

inline json timed_envelope(std::size_t index, int file) {
  json envelope = envelope_with_pad(index, 0);
  envelope["client_time"] = "2026-01-0" + std::to_string(file + 1) + "T00:00:00.000Z";
  return envelope;
}

inline std::string timed_frames(std::size_t first, std::size_t count, int file) {
  std::string bytes;
  for (std::size_t index = first; index < first + count; ++index)
    bytes += frame_of_text(to_compact_json(timed_envelope(index, file)));
  return bytes;
}

inline std::vector<std::string> ids_between(std::size_t first, std::size_t count) {
  std::vector<std::string> ids;
  for (std::size_t index = first; index < first + count; ++index) ids.push_back(envelope_with_pad(index, 0)["action_id"]);
  return ids;
}

class SeveralFiles {
 public:
  static constexpr std::size_t kA = 1, kW = 100'001, kR = 200'001, kLeft = 300'001;

  // Writes the files and gives the actions they owe, in the order they must be offered; a gap
  // is "gap".
  static std::vector<std::string> write(const std::filesystem::path& primary, const FilesCase& files,
                                        std::vector<std::filesystem::path>* recovery = nullptr) {
    const std::filesystem::path directory = primary.parent_path();
    std::filesystem::create_directories(directory);
    // The faulty file: A's actions (and three more, unless carried over whole into A), torn.
    const std::string left = files.carried ? std::string() : timed_frames(kLeft, 3, 0);
    const std::string faulty = timed_frames(kA, 100, 0) + left + std::string(40, '\0');
    EXPECT_TRUE(write_file_synced(primary, faulty));
    int dated = 0;
    // Each file is written before the next is named: a name's place follows every file there.
    for (const std::string& bytes : {files.carried ? timed_frames(kA, 100, 0) : timed_frames(kA + 1000, 100, 0),
                                     timed_frames(kW, kMaxJournalActions, 1), timed_frames(kR, 5, 2)}) {
      const std::filesystem::path path = path_for(primary, files);
      EXPECT_TRUE(write_file_synced(path, bytes));
      // Dated a second apart, in the order they were written, as runs leave them.
      std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(3 - dated++));
      if (recovery != nullptr) recovery->push_back(path);
    }
    std::vector<std::string> owed = ids_between(files.carried ? kA : kA + 1000, 100);
    for (const auto& ids : {ids_between(kW, kMaxJournalActions), ids_between(kR, 5)}) owed.insert(owed.end(), ids.begin(), ids.end());
    if (!files.carried) {
      for (const auto& id : ids_between(kA, 100)) owed.push_back(id);
      for (const auto& id : ids_between(kLeft, 3)) owed.push_back(id);
      owed.push_back("gap");
    }
    return owed;
  }

 private:
  static std::filesystem::path path_for(const std::filesystem::path& primary, const FilesCase& files) {
    if (!files.earlier_host_names) return new_recovery_path(primary).value();
    return primary.parent_path() / ("actions-recovery-" + new_prefixed_id("rec") + ".bin");
  }
};

inline const FilesCase kFilesCases[] = {
    {"carried_over_into_A", true, false},
    {"not_carried_over", false, false},
    {"carried_over_into_A_of_an_earlier_host", true, true},
    {"not_carried_over_beside_files_of_an_earlier_host", false, true},
};

inline std::string files_case_name(const ::testing::TestParamInfo<FilesCase>& info) { return info.param.name; }

// What this process has done with files so far, from /proc/self/io: "rchar:" the bytes it asked
// to read, "wchar:" those it handed to write calls.
inline std::uint64_t process_io(std::string_view counter) {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == counter) return value;
  return 0;
}

// The capacity gaps the journal's files beside `primary` hold: what a run's refused action left on
// disk for the runtime.
inline std::size_t capacity_gaps_beside(const std::filesystem::path& primary) {
  std::size_t gaps = 0;
  for (const auto& entry : std::filesystem::directory_iterator(primary.parent_path()))
    for (const json& action : envelopes_in(entry.path()))
      gaps += action.value("type", "") == "runtime.collection.gap" &&
              action["body"].value("reason", "") == "native_recovery_capacity_exhausted";
  return gaps;
}

inline std::string word_of(const json& action) {
  return action.value("type", "") == "runtime.collection.gap" ? "gap" : action["action_id"].get<std::string>();
}

}  // namespace quenlark::test
