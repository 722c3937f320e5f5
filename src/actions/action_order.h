#pragma once

#include "core/json.h"

namespace quenlark {

// Whether `action` was recorded before `reference`, as far as the envelopes tell. Within one run
// the causal index grows with every action (the gaps a start writes are left out: it numbers them
// by their place in the file they start). Across runs only the wall clock tells, and only when
// `by_clock` and `reference` is not a gap: the clock can be set back between runs, and a start
// writes its gaps ahead of copies of older runs. Unknown is never earlier.
bool recorded_before(const json& action, const json& reference, bool by_clock);

}  // namespace quenlark
