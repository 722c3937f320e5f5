#pragma once

#include "core/guarded.h"

namespace quenlark {

// Serialises this process's lease operations; the lease itself lives in the lease file.
struct MusicRuntime {
  GuardedSection lease_operations;
};

}  // namespace quenlark
