/*
 * Makes and checks the ids that tie a save request to the pages' answer, and writes the request as
 * JSON with its deadline.
 */
#include "runtime/flush_request.h"

#include <cctype>

#include "core/random.h"

namespace quenlark {

std::string new_flush_request_id() { return random_hex(32); }

bool has_request_id_form(std::string_view id) {
  if (id.size() != 32) return false;
  for (const char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

json to_json(const FlushRequest& request) {
  return json{{"request_id", request.request_id}, {"deadline_ms", request.deadline_ms}};
}

}  // namespace quenlark
