#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/json.h"

namespace quenlark {

inline constexpr std::string_view kNativeActionContract = "quenlark.action.v1";

namespace native_action_type {
inline constexpr std::string_view process_entered = "runtime.process.entered";
inline constexpr std::string_view startup_phase = "runtime.startup.phase";
inline constexpr std::string_view health_observed = "runtime.health.observed";
inline constexpr std::string_view collection_gap = "runtime.collection.gap";
inline constexpr std::string_view recovery_attempted = "runtime.recovery.attempted";
}  // namespace native_action_type

// Exact byte comparison with the five accepted types.
bool is_native_action_type(std::string_view type);

// An envelope of the type "runtime.collection.gap".
bool is_collection_gap(const json& envelope);

// One native action as this host records it; `to_json` gives the envelope of the journal.
struct NativeAction {
  std::string action_id;
  std::string type;
  json body;
  std::uint64_t causal_index = 0;
  WallInstant recorded_at;
  std::uint64_t monotonic_offset_ms = 0;
  std::string session_id;
  std::optional<std::string> parent_action_id;
};

json to_json(const NativeAction& action);

// Compact JSON text; absent when a text of the value is not valid UTF-8.
std::optional<std::string> serialize_compactly(const json& value);

// "2025-12-06T05:46:40.123Z": UTC with exactly three fractional digits.
std::string rfc3339_utc_millis(WallInstant instant);

}  // namespace quenlark
