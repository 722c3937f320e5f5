#pragma once

#include <string_view>

namespace quenlark {

// The text without the Unicode White_Space characters at either end (what pages count as
// blanks: spaces, tabs, line breaks, no-break and ideographic spaces). Bytes that are not UTF-8
// are kept as they are.
std::string_view trim_white_space(std::string_view text);

}  // namespace quenlark
