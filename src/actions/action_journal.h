#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/action_batch.h"
#include "core/clock.h"
#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "shared/action_journal_state.h"

namespace quenlark {

// Opens the journal at `path` (native-recovery.bin) and loads what an earlier run left in it.
// A faulty file is kept as it is and the journal moves to a fresh recovery file that starts
// with a collection gap.
Status open_action_journal(ActionJournal& journal, const std::filesystem::path& path, const Clock& clock);

// Appends one action to the file, flushed to the disk, and queues it: true when recorded, false
// when the journal is closed or full, or the reason it failed.
Result<bool> record_action(ActionJournal& journal, const Clock& clock, std::string_view type, json body);

// The delivery to hand to a runtime that proved itself ready; empty when nothing is pending.
Result<std::vector<ActionBatch>> next_action_batches(ActionJournal& journal);

// Counts the runtime's acknowledgement of one batch: true when it completed the delivery and the
// file now holds only the actions recorded since.
Result<bool> commit_action_batch(ActionJournal& journal, std::string_view batch_id);

}  // namespace quenlark
