#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quenlark {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// How many UTF-16 code units well-formed UTF-8 `text` takes; none when it is not well-formed.
std::optional<std::size_t> utf16_length(std::string_view text);

}  // namespace quenlark
