/*
 * Turns a launch message into one-line JSON and back; decoding gives nothing unless the id is a
 * launch id, every argument is a string and the working directory is a string.
 */
#include "platform/posix/launch_message.h"

#include <algorithm>

#include "core/json.h"

namespace quenlark::platform {
namespace {

// Exactly 32 characters of 0-9 and a-f, so an id with an upper-case A is refused.
bool is_launch_id(std::string_view id) {
  return id.size() == kLaunchIdDigits &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string encode_launch_message(const LaunchMessage& message) {
  // No indentation, and bytes that are not valid UTF-8 are written as replacement characters
  // rather than making the dump throw.
  return json{{"arguments", message.launch.arguments},
              {"id", message.id},
              {"working_directory", message.launch.working_directory}}
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<LaunchMessage> decode_launch_message(std::string_view text) {
  const auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json* id = find_member(*parsed, "id");
  const json* arguments = find_member(*parsed, "arguments");
  const json* directory = find_member(*parsed, "working_directory");
  if (!id || !id->is_string() || !is_launch_id(id->get_ref<const std::string&>())) return std::nullopt;
  if (!arguments || !arguments->is_array() || !directory || !directory->is_string()) return std::nullopt;
  LaunchMessage message{id->get<std::string>(), {}};
  for (const auto& argument : *arguments) {
    // One argument that is not a string refuses the whole message.
    if (!argument.is_string()) return std::nullopt;
    message.launch.arguments.push_back(argument.get<std::string>());
  }
  message.launch.working_directory = directory->get<std::string>();
  return message;
}

}  // namespace quenlark::platform
