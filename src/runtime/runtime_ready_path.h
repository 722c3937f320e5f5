#pragma once

#include "runtime/runtime_line.h"

namespace quenlark {

struct RuntimeSupervisor;

enum class ReadyOutcome { go_on, stale_or_invalid_evidence };

// Accepts the runtime only when its ready line attests this very launch of unchanged files;
// then delivers the action journal, keeps its loopback address as the trusted origin and opens
// the workspace on it. Later failures leave the runtime running and attested.
ReadyOutcome handle_ready_line(RuntimeSupervisor& supervisor, const RuntimeLine& line);

}  // namespace quenlark
