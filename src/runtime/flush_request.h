#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"

namespace quenlark {

inline constexpr std::uint64_t flush_deadline_ms = 10'000;

// What both save requests ask of the pages: the request's id and the time they have.
struct FlushRequest {
  std::string request_id;
  std::uint64_t deadline_ms = flush_deadline_ms;
};

// 32 lower-case hexadecimal digits from the system's random source; pages ignore any other form.
std::string new_flush_request_id();

// Exactly 32 ASCII hexadecimal digits, either case; the stored id still has to match byte for
// byte, so an id in capitals passes this test and then finds nothing.
bool has_request_id_form(std::string_view id);

json to_json(const FlushRequest& request);

}  // namespace quenlark
