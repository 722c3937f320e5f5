#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "launch_record.h"

namespace stand_in {

// Serves the workspace page of the support directory on 127.0.0.1 from a thread of its own and
// gives its address, or an empty text when no port could be had. The page asks for `page_script`
// each time it loads and reports what it saw; each report goes to the record as {"page": ...},
// each load as {"page_load": n}.
std::string serve_workspace_page(nlohmann::json page_script, const LaunchRecord& record);

}  // namespace stand_in
