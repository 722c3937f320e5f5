#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace quenlark {

inline constexpr std::string_view kRuntimeLineContract = "quenlark.desktop-runtime.v1";

enum class RuntimeLineEvent {
  ready,
  fatal,
  stopping,
  recovering,
  recovered,
  action_recovery_ack,
  action_recovery_nack,
};

// One line of the runtime's standard output that the host recognises. The members the host
// reads are taken out; a member of the wrong type counts as absent. `object` is the whole line,
// which the forwarded events pass on to the pages unchanged.
struct RuntimeLine {
  RuntimeLineEvent event;
  json object;
  json attestation;                      // ready: the attestation, null when absent
  std::optional<std::string> url;        // ready
  std::optional<std::string> message;    // fatal
  std::optional<std::string> batch_id;   // action_recovery_ack
};

// The line with or without its line feed. Nothing for every line the host does not recognise:
// not JSON, not an object, another or no contract, an event it does not know.
std::optional<RuntimeLine> parse_runtime_line(std::string_view line);

// The name the runtime and the pages know the event by.
std::string_view runtime_line_event_name(RuntimeLineEvent event);

}  // namespace quenlark
