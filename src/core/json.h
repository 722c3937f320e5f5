#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace quenlark {

// Values the host assembles keep their keys in byte order; records with declared fields keep
// the order of their declaration.
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects a JSON text from outside may have; a bare value has
// depth 0 and `[[]]` depth 2. Copying and writing a value recurse once per level, so a deeper
// text could exhaust a thread's stack; no record this host reads comes near this many levels.
inline constexpr int kMaxJsonNesting = 256;

// Parses one JSON text, refusing duplicate keys at any depth and nesting deeper than
// kMaxJsonNesting, before any value of that depth is built. The error is the parser's own
// description; callers turn it into their sentence.
Result<json> parse_json_strict(std::string_view text);
Result<ordered_json> parse_ordered_json_strict(std::string_view text);

// Compact text without whitespace; invalid UTF-8 in strings is replaced, never thrown.
std::string to_compact_json(const json& value);
std::string to_compact_json(const ordered_json& value);

// Two-space indented text, "key": value, as people read it.
std::string to_pretty_json(const json& value);
std::string to_pretty_json(const ordered_json& value);

// Strict member access for readers of records.
template <class Json>
const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// An unsigned 64-bit integer written as one: no sign, no fraction, no exponent, no quotes.
template <class Json>
std::optional<std::uint64_t> as_u64(const Json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.template get<std::uint64_t>();
}

template <class Json>
std::optional<std::string> as_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.template get<std::string>();
}

template <class Json>
std::optional<bool> as_bool(const Json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.template get<bool>();
}

// True when the object has every one of `keys` and no other.
template <class Json>
bool has_exactly_keys(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (const std::string_view key : keys)
    if (object.find(key) == object.end()) return false;
  return true;
}

// True when every key of the object is one of `allowed`.
template <class Json>
bool has_only_keys(const Json& object, std::initializer_list<std::string_view> allowed) {
  if (!object.is_object()) return false;
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (const std::string_view name : allowed) known = known || key == name;
    if (!known) return false;
  }
  return true;
}

}  // namespace quenlark
