/*
 * Recognises the runtime's status lines. parse_runtime_line cheaply rejects text that does not
 * start with a brace, then parses strictly. It requires an object whose contract equals
 * kRuntimeLineContract and whose event names an entry of kEvents, then extracts the members the
 * host reads for that event. The same table maps events back to the names the pages use.
 */
#include "runtime/runtime_line.h"

#include <array>
#include <utility>

namespace quenlark {
namespace {

// This table is the only mapping between wire names and events; an enum value missing here is
// never parsed, and its name comes back empty.
constexpr std::array<std::pair<std::string_view, RuntimeLineEvent>, 7> kEvents{{
    {"ready", RuntimeLineEvent::ready},
    {"fatal", RuntimeLineEvent::fatal},
    {"stopping", RuntimeLineEvent::stopping},
    {"recovering", RuntimeLineEvent::recovering},
    {"recovered", RuntimeLineEvent::recovered},
    {"action_recovery_ack", RuntimeLineEvent::action_recovery_ack},
    {"action_recovery_nack", RuntimeLineEvent::action_recovery_nack},
}};

std::optional<RuntimeLineEvent> known_event(std::string_view name) {
  for (const auto& [known, event] : kEvents)
    if (known == name) return event;
  return std::nullopt;
}

std::optional<std::string> text_member(const json& object, std::string_view key) {
  const json* member = find_member(object, key);
  // A missing member and a non-text value both yield nothing.
  return member != nullptr ? as_text(*member) : std::nullopt;
}

// Only an object can be a runtime line, and its text begins with a brace after any whitespace.
// Checked first, so a runtime that floods its output with blank or stray lines costs the host
// no parse per line.
bool may_hold_an_object(std::string_view line) {
  const auto first = line.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && line[first] == '{';
}

}  // namespace

std::string_view runtime_line_event_name(RuntimeLineEvent event) {
  for (const auto& [name, known] : kEvents)
    if (known == event) return name;
  return {};
}

std::optional<RuntimeLine> parse_runtime_line(std::string_view line) {
  if (!may_hold_an_object(line)) return std::nullopt;
  auto value = parse_json_strict(line);
  if (!value || !value->is_object()) return std::nullopt;
  // A line with no contract, or a non-text one, compares unequal to the expected text and is
  // dropped.
  if (text_member(*value, "contract") != std::optional<std::string>(kRuntimeLineContract)) return std::nullopt;
  const auto name = text_member(*value, "event");
  const auto event = name ? known_event(*name) : std::nullopt;
  if (!event) return std::nullopt;

  // The whole object moves into the result, so forwarded events carry the line unchanged.
  RuntimeLine parsed{*event, std::move(*value)};
  switch (parsed.event) {
    case RuntimeLineEvent::ready:
      if (const json* attestation = find_member(parsed.object, "runtime_launch_attestation"))
        parsed.attestation = *attestation;
      parsed.url = text_member(parsed.object, "url");
      break;
    case RuntimeLineEvent::fatal:
      parsed.message = text_member(parsed.object, "message");
      break;
    case RuntimeLineEvent::action_recovery_ack:
      parsed.batch_id = text_member(parsed.object, "batch_id");
      break;
    default:
      break;
  }
  return parsed;
}

}  // namespace quenlark
