#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace quenlark {

// Bytes from the system's random source. The source does not fail once the system has seeded
// it; if it ever does, the host cannot make identifiers or keys and panics.
Bytes random_bytes(std::size_t count);

// `digits` lower-case hexadecimal digits from the random source (digits / 2 bytes).
std::string random_hex(std::size_t digits);

// The prefix, a hyphen and `digits` random lower-case hexadecimal digits: "act-0f3a...".
std::string new_prefixed_id(std::string_view prefix, std::size_t digits = 32);

}  // namespace quenlark
