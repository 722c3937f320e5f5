#pragma once

#include <string_view>

namespace quenlark {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Characters of the Unicode White_Space property (tab, line ends, no-break space and the
// rest) removed at both ends. `text` must be valid UTF-8.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace quenlark
