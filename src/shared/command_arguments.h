#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace quenlark {

// Reads a command's arguments by key from the page's JSON object. Every error names the key and
// the command: "invalid args `key` for command `name`: " and the reason.
class CommandArguments {
 public:
  CommandArguments(std::string_view command, const json& arguments)
      : command_(command), arguments_(arguments) {}

  Result<std::string> text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<std::uint64_t> unsigned_64(std::string_view key) const;
  Result<std::optional<std::uint64_t>> optional_unsigned_64(std::string_view key) const;
  // A record as an object with its keys, or as an array of its values in field order; the
  // caller's reader turns that JSON value into the record.
  Result<json> record(std::string_view key) const;

  // The error for the argument under `key` that a record's reader refused for `reason`.
  std::string error(std::string_view key, std::string_view reason) const;

 private:
  // The value under `key`; none when the key is absent.
  Result<const json*> member(std::string_view key) const;
  std::string missing(std::string_view key) const;
  std::string mismatch(std::string_view key, const json& found, std::string_view expected) const;

  std::string command_;
  const json& arguments_;
};

// How a found value is named in a type mismatch, the way the framework's decoder names it:
// "integer `5`", "string \"x\"", "map", "sequence".
std::string describe_json_value(const json& value);

}  // namespace quenlark
