/*
 * Reads typed command arguments by key from a page's JSON object and words every failure in one
 * format that names key and command. Each typed reader first fetches the member, refusing a bytes
 * payload, then returns a missing-key error, the converted value, or a type mismatch described by
 * describe_json_value. The optional readers treat an absent key and a JSON null alike as none.
 */
#include "shared/command_arguments.h"

namespace quenlark {

// Any kind not listed here, the binary one, is called "bytes".
std::string describe_json_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      // Example: true gives "boolean `true`".
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string:
      // dump keeps the quotes, so the text x becomes string "x".
      return "string " + value.dump();
    case json::value_t::number_unsigned:
    case json::value_t::number_integer:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

std::string CommandArguments::error(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(reason);
}

std::string CommandArguments::missing(std::string_view key) const {
  // The key appears twice in the final text: "invalid args `k` for command `c`: command c missing
  // required key k".
  return error(key, "command " + command_ + " missing required key " + std::string(key));
}

std::string CommandArguments::mismatch(std::string_view key, const json& found,
                                       std::string_view expected) const {
  // A negative integer asked for as u64 is reported as a wrong value, not a wrong type: -3 gives
  // "invalid value: integer `-3`, expected u64", while 3.5 gives "invalid type: floating point
  // `3.5`, expected u64".
  const bool negative_integer = found.is_number_integer() && !found.is_number_unsigned();
  const std::string kind = negative_integer && expected == "u64" ? "invalid value: " : "invalid type: ";
  return error(key, kind + describe_json_value(found) + ", expected " + std::string(expected));
}

Result<const json*> CommandArguments::member(std::string_view key) const {
  // A bytes payload has no keys, so every key fails with this error instead of reading as missing.
  if (arguments_.is_binary())
    return fail(error(key, "command " + command_ + " expected a value for key " + std::string(key) +
                               " but the IPC call used a bytes payload"));
  return find_member(arguments_, key);
}

Result<std::string> CommandArguments::text(std::string_view key) const {
  auto value = member(key);
  if (!value) return fail(value.error());
  // A null pointer means the key is absent; a key present with JSON null goes on to the conversion
  // below.
  if (*value == nullptr) return fail(missing(key));
  if (auto found = as_text(**value)) return *found;
  return fail(mismatch(key, **value, "a string"));
}

Result<bool> CommandArguments::boolean(std::string_view key) const {
  auto value = member(key);
  if (!value) return fail(value.error());
  if (*value == nullptr) return fail(missing(key));
  if (auto found = as_bool(**value)) return *found;
  return fail(mismatch(key, **value, "a boolean"));
}

Result<std::optional<bool>> CommandArguments::optional_boolean(std::string_view key) const {
  auto value = member(key);
  if (!value) return fail(value.error());
  // Absent and explicit null both give an empty optional; only a present non-null value of the
  // wrong kind fails.
  if (*value == nullptr || (*value)->is_null()) return std::optional<bool>();
  if (auto found = as_bool(**value)) return std::optional<bool>(*found);
  return fail(mismatch(key, **value, "a boolean"));
}

Result<std::uint64_t> CommandArguments::unsigned_64(std::string_view key) const {
  auto value = member(key);
  if (!value) return fail(value.error());
  if (*value == nullptr) return fail(missing(key));
  if (auto found = as_u64(**value)) return *found;
  return fail(mismatch(key, **value, "u64"));
}

Result<std::optional<std::uint64_t>> CommandArguments::optional_unsigned_64(std::string_view key) const {
  auto value = member(key);
  if (!value) return fail(value.error());
  if (*value == nullptr || (*value)->is_null()) return std::optional<std::uint64_t>();
  if (auto found = as_u64(**value)) return std::optional<std::uint64_t>(*found);
  return fail(mismatch(key, **value, "u64"));
}

Result<json> CommandArguments::record(std::string_view key) const {
  auto value = member(key);
  if (!value) return fail(value.error());
  if (*value == nullptr) return fail(missing(key));
  // The object or array is returned as a copy; any other kind, null included, is a mismatch.
  if ((*value)->is_object() || (*value)->is_array()) return **value;
  return fail(mismatch(key, **value, "a map or a sequence"));
}

}  // namespace quenlark
