#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.h"

// The two readers behind parse_json_strict, declared apart so that tests can hold them to one
// answer. Nothing else calls them.
namespace quenlark::json_readers {

// Texts longer than this go to the thorough reader alone: the fast one indexes a text in about
// fifteen times its size before it builds a value.
inline constexpr std::size_t kFastReaderLimit = std::size_t{1} << 20;

// The fast reader (simdjson). It answers only where its value is the thorough reader's, number
// kinds included, and leaves every other text to that reader: whatever it refuses, an integer
// past 64 bits, a duplicate key, nesting past kMaxJsonNesting, and an integer zero in a text
// that holds "-0" anywhere, since its tree keeps no minus for it.
template <class Json>
std::optional<Json> read_fast(std::string_view text);

// The thorough reader (nlohmann), whose errors are the ones callers know.
template <class Json>
Result<Json> read_thorough(std::string_view text);

// Equal values with the same kind everywhere, floats bit for bit: nlohmann's own comparison holds
// the unsigned 0 and the signed 0 equal, and -0.0 and 0.0, which a record's reader does not.
template <class Json>
bool same_kinds_and_values(const Json& left, const Json& right) {
  if (left.type() != right.type()) return false;
  if (left.is_array()) {
    if (left.size() != right.size()) return false;
    for (std::size_t index = 0; index < left.size(); ++index)
      if (!same_kinds_and_values(left[index], right[index])) return false;
    return true;
  }
  if (left.is_object()) {
    if (left.size() != right.size()) return false;
    auto other = right.begin();
    for (auto item = left.begin(); item != left.end(); ++item, ++other)
      if (item.key() != other.key() || !same_kinds_and_values(item.value(), other.value())) return false;
    return true;
  }
  if (left.is_number_float())
    return std::bit_cast<std::uint64_t>(left.template get<double>()) ==
           std::bit_cast<std::uint64_t>(right.template get<double>());
  return left == right;
}

}  // namespace quenlark::json_readers
