#pragma once

#include <string_view>

#include "core/json.h"

namespace quenlark {

// 1 to 64 bytes of `a`-`z`, `0`-`9` and `_`: the only free-standing texts a diagnostics record
// may carry, so nothing a user typed or a path can leak through them.
bool is_diagnostic_token(std::string_view text);

// The value a redacted detail is replaced by.
inline constexpr std::string_view redacted_value = "[redacted]";

// An object of token keys whose values are null, booleans, unsigned integers or tokens; every
// other value becomes "[redacted]" and anything but an object becomes an empty object.
json sanitize_details(const json& value);

}  // namespace quenlark
