/*
 * Builds the journal envelope of a native action. to_json fills every field from the action, adds
 * fixed policy and producer blocks, reuses the action id as the idempotency id and uses the
 * session as both the correlation id and the session anchor. serialize_compactly gives the compact
 * text that frames hold, and rfc3339_utc_millis gives the client time. is_native_action_type and
 * is_collection_gap recognise envelope types.
 */
#include "actions/native_action.h"

#include <array>

#include <fmt/format.h>

namespace quenlark {
namespace {

// The host's own producer tag; the runtime tells native actions apart from its own by it.
constexpr std::string_view kProducerComponent = "quenlark.desktop";
constexpr std::string_view kProducerVersion = "0.2.0-preview.31";

// A fixed policy for a local build: upload is off, and the privacy and terms versions are marked
// unavailable.
json action_policy() {
  return json{{"contract", "quenlark.action-policy.v1"},
              {"lanes", json::array({"core", "runtime", "episode"})},
              {"local_development", true},
              {"policy_version", "local-v1"},
              {"privacy_version", "unavailable"},
              {"terms_version", "unavailable"},
              {"upload_enabled", false}};
}

json action_producer() {
  return json{{"build", "native"}, {"component", kProducerComponent}, {"version", kProducerVersion}};
}

}  // namespace

bool is_native_action_type(std::string_view type) {
  // Lists each name in native_action_type; a type added there but not here is rejected.
  constexpr std::array known{native_action_type::process_entered, native_action_type::startup_phase,
                             native_action_type::health_observed, native_action_type::collection_gap,
                             native_action_type::recovery_attempted};
  for (const std::string_view name : known)
    if (type == name) return true;
  return false;
}

bool is_collection_gap(const json& envelope) {
  const json* type = find_member(envelope, "type");
  // A missing type member, or one that is not text, is not a gap.
  return type != nullptr && as_text(*type) == std::string(native_action_type::collection_gap);
}

json to_json(const NativeAction& action) {
  json parents = json::array();
  // With no parent the array stays empty rather than null, so the field is always an array.
  if (action.parent_action_id) parents.push_back(*action.parent_action_id);
  // server_receipt_time and step are written as null; the identifiers are the same fixed values
  // for every action.
  return json{{"action_id", action.action_id},
              {"body", action.body},
              {"causal_index", action.causal_index},
              {"client_time", rfc3339_utc_millis(action.recorded_at)},
              {"content_refs", json::array()},
              {"contract", kNativeActionContract},
              {"correlation_id", action.session_id},
              {"idempotency_id", action.action_id},
              {"identifiers", {{"agent_id", "native-host"}, {"installation_id", "ins-native-pending"}}},
              {"lane", "runtime"},
              {"monotonic_offset_ms", action.monotonic_offset_ms},
              {"parent_action_ids", std::move(parents)},
              {"policy", action_policy()},
              {"priority", "p0"},
              {"producer", action_producer()},
              {"server_receipt_time", nullptr},
              {"session_anchor", action.session_id},
              {"step", nullptr},
              {"type", action.type},
              {"type_version", 1}};
}

std::optional<std::string> serialize_compactly(const json& value) {
  try {
    // An indent of -1 writes no whitespace, and ensure_ascii false keeps non-ASCII as it is; the
    // strict handler throws on invalid UTF-8, which is caught and turned into an empty result.
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::string rfc3339_utc_millis(WallInstant instant) {
  using namespace std::chrono;
  // Flooring to milliseconds first and then to the day keeps times before the epoch in the right
  // day; 1.5 ms before midnight floors to 2 ms before it and prints 23:59:59.998 of the day
  // before.
  const auto millis = floor<milliseconds>(instant);
  const auto day = floor<days>(millis);
  const year_month_day date{day};
  // Built from milliseconds, hh_mm_ss gives subseconds in milliseconds, which fill exactly three
  // digits.
  const hh_mm_ss time{millis - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     time.subseconds().count());
}

}  // namespace quenlark
