/*
 * Restricts diagnostic texts to short lowercase tokens, and cuts detail objects down to values
 * that cannot carry free text.
 */
#include "diagnostics/diagnostic_tokens.h"

#include <cstddef>

namespace quenlark {
namespace {

constexpr std::size_t longest_token = 64;

bool is_token_byte(char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '_';
}

// Values built in code hold small integers as signed numbers; parsed ones as unsigned.
bool is_unsigned_integer(const json& value) {
  // Negative signed integers fail, and so do floating-point numbers, because is_number_integer is
  // false for them.
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

json sanitize_detail(const json& value) {
  if (value.is_null() || value.is_boolean()) return value;
  if (value.is_number()) {
    if (!is_unsigned_integer(value)) return redacted_value;
    // Both integer kinds are stored as unsigned, which matches what a parse of the same value
    // produces.
    return value.get<std::uint64_t>();
  }
  if (value.is_string() && is_diagnostic_token(value.get_ref<const std::string&>())) return value;
  return redacted_value;
}

}  // namespace

bool is_diagnostic_token(std::string_view text) {
  if (text.empty() || text.size() > longest_token) return false;
  for (const char byte : text)
    if (!is_token_byte(byte)) return false;
  return true;
}

json sanitize_details(const json& value) {
  json sanitized = json::object();
  if (!value.is_object()) return sanitized;
  for (const auto& [key, entry] : value.items())
    if (is_diagnostic_token(key)) sanitized[key] = sanitize_detail(entry);
  return sanitized;
}

}  // namespace quenlark
