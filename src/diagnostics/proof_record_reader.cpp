/*
 * Turns one JSON proof record into named fields and typed values. read checks the record's shape
 * against the declared keys and keeps, for each key, a pointer into the caller's JSON, so that
 * JSON must outlive the ProofRecordFields. text, unsigned_integer and list then find a key through
 * field and check its kind, and each error names the key.
 */
#include "diagnostics/proof_record_reader.h"

#include <fmt/format.h>

namespace quenlark {

Result<ProofRecordFields> ProofRecordFields::read(const ordered_json& value,
                                                  std::initializer_list<std::string_view> keys) {
  ProofRecordFields record;
  if (value.is_array()) {
    // An array is matched to the keys by position alone, so its length must equal the key count:
    // two keys and three values give "invalid length 3, expected a record of 2 values".
    if (value.size() != keys.size())
      return fail(fmt::format("invalid length {}, expected a record of {} values", value.size(), keys.size()));
    std::size_t index = 0;
    for (const std::string_view key : keys) record.fields_.emplace_back(key, &value[index++]);
    return record;
  }
  if (!value.is_object()) return fail(fmt::format("invalid type {}, expected a record", value.type_name()));
  // Keys are looked up in declaration order, so the first missing one is the one named; members
  // that were not declared are never looked at.
  for (const std::string_view key : keys) {
    const ordered_json* member = find_member(value, key);
    if (member == nullptr) return fail(fmt::format("missing field `{}`", key));
    record.fields_.emplace_back(key, member);
  }
  return record;
}

const ordered_json& ProofRecordFields::field(std::string_view key) const {
  // A linear scan over the declared pairs, which is enough for the handful of keys a record
  // declares.
  for (const auto& [name, value] : fields_)
    if (name == key) return *value;
  // Only the record's own readers ask, and only for keys they declared.
  static const ordered_json absent;
  return absent;
}

Result<std::string> ProofRecordFields::text(std::string_view key) const {
  const ordered_json& value = field(key);
  if (!value.is_string()) return fail(fmt::format("invalid type {} for `{}`, expected a string", value.type_name(), key));
  return value.get<std::string>();
}

Result<std::uint64_t> ProofRecordFields::unsigned_integer(std::string_view key, std::uint64_t max) const {
  const ordered_json& value = field(key);
  // The reader keeps every integer without a sign as unsigned; "-0" is the one signed zero.
  std::optional<std::uint64_t> number = as_u64(value);
  // When as_u64 yields nothing but the value is an integer equal to zero, it reads as 0; a
  // negative such as -5 still fails below.
  if (!number && value.is_number_integer() && value.get<std::int64_t>() == 0) number = 0;
  // Only an integer of 300 fails a max of 255, giving "invalid value 300 for `key`, expected an
  // integer from 0 to 255"; a non-number is shown by its type name.
  if (!number || *number > max)
    return fail(fmt::format("invalid value {} for `{}`, expected an integer from 0 to {}",
                            value.is_number() ? value.dump() : std::string(value.type_name()), key, max));
  return *number;
}

Result<std::vector<const ordered_json*>> ProofRecordFields::list(std::string_view key) const {
  const ordered_json& value = field(key);
  if (!value.is_array()) return fail(fmt::format("invalid type {} for `{}`, expected a list", value.type_name(), key));
  std::vector<const ordered_json*> elements;
  // These are pointers into the stored JSON, valid only as long as the value given to read.
  for (const auto& element : value) elements.push_back(&element);
  return elements;
}

}  // namespace quenlark
