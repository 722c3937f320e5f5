#pragma once

#include <nlohmann/json.hpp>

namespace stand_in {

// What this process was given by whoever started it, read before it opens anything of its own:
// {"descriptors":[0,1,2],"blocked":"0000000000000000","ignored":...,"caught":...}, the signal
// masks as /proc/self/status writes them.
nlohmann::json inherited_state();

}  // namespace stand_in
