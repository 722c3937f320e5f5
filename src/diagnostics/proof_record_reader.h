#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quenlark {

// The fields of one proof record, given as a JSON object with every declared key (others are
// ignored) or as a JSON array of exactly its values in declaration order. Duplicate keys are
// refused by the strict parser before a record is read. Errors name the field.
class ProofRecordFields {
 public:
  static Result<ProofRecordFields> read(const ordered_json& value, std::initializer_list<std::string_view> keys);

  Result<std::string> text(std::string_view key) const;
  // A JSON integer without sign, fraction or exponent that is at most `max`.
  Result<std::uint64_t> unsigned_integer(std::string_view key, std::uint64_t max) const;
  // The elements of a JSON array.
  Result<std::vector<const ordered_json*>> list(std::string_view key) const;

 private:
  const ordered_json& field(std::string_view key) const;

  std::vector<std::pair<std::string_view, const ordered_json*>> fields_;
};

}  // namespace quenlark
