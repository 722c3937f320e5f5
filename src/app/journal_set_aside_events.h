#pragma once

#include "shared/app.h"

namespace quenlark {

// Records in the event log each file the journal's start set aside, by its name: a file that
// stays beside the journal and that no later start reads, which someone may want to look at.
void record_journal_files_set_aside(App& app);

}  // namespace quenlark
