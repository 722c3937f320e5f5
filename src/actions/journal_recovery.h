#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/json.h"

namespace quenlark {

// What a start finds on disk: the file to keep appending to and the actions it (and any
// recovery file of an earlier run that could be folded into it) still owes the runtime.
struct RecoveredJournal {
  std::filesystem::path path;
  std::vector<json> envelopes;
  std::uint64_t recorded_bytes = 0;
  // A faulty file was set aside and `path` is a fresh recovery file.
  bool fault_preserved = false;
  // The journal goes on from a file with a torn tail, whose sound frames were copied once into
  // the recovery file. That file is emptied, never removed, when everything is committed: without
  // it the next start would copy the same frames again and deliver them twice.
  bool keep_when_committed = false;
};

// Loads the journal at `primary`. A faulty file is never changed; the journal goes on in the
// newest sound recovery file beside it, or in a fresh one. Sound recovery files of earlier runs
// are folded into the chosen file (oldest first, within the journal's limits) and then removed,
// so none of their actions is left behind unread.
RecoveredJournal recover_journal(const std::filesystem::path& primary);

// "actions-recovery-rec-<32 hexadecimal digits>.bin" beside the journal file.
std::filesystem::path new_recovery_path(const std::filesystem::path& primary);
bool is_recovery_file_name(const std::string& name);

}  // namespace quenlark
