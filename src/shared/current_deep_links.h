#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/guarded.h"

namespace quenlark {

// The links of the last start that brought one; none before the first.
using CurrentDeepLinks = Guarded<std::optional<std::vector<std::string>>>;

}  // namespace quenlark
