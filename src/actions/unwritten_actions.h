#pragma once

#include <string_view>

#include "core/result.h"
#include "shared/action_journal_state.h"

namespace quenlark {

// Writes the actions that belong ahead of the journal file's frames, the file's frames and
// `frame` (when given) as a whole, in one step; they are pending from then on.
Status write_unwritten_ahead(ActionJournalState& state, std::string_view frame = {});

}  // namespace quenlark
