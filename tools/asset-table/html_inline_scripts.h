#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quenlark::tools {

// The text between the tags of each script element that has no `src` attribute, in page order.
std::vector<std::string> inline_script_texts(std::string_view html);

}  // namespace quenlark::tools
