#pragma once

#include "core/guarded.h"

namespace quenlark {

// The journal of native runtime actions; closed (no file, nothing pending) until opened.
struct ActionJournalState {};

struct ActionJournal {
  Guarded<ActionJournalState> state;
};

}  // namespace quenlark
