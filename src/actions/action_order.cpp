#include "actions/action_order.h"

#include <optional>
#include <string>

#include "actions/native_action.h"

namespace quenlark {
namespace {

std::optional<std::string> text_member(const json& envelope, std::string_view key) {
  const json* member = find_member(envelope, key);
  return member == nullptr ? std::nullopt : as_text(*member);
}

std::optional<std::uint64_t> causal_index(const json& envelope) {
  const json* member = find_member(envelope, "causal_index");
  if (member == nullptr || !member->is_number_unsigned()) return std::nullopt;
  return member->get<std::uint64_t>();
}

}  // namespace

bool recorded_before(const json& action, const json& reference, bool by_clock) {
  const auto run = text_member(action, "session_anchor");
  const auto causal = causal_index(action);
  const auto reference_causal = causal_index(reference);
  if (run && run == text_member(reference, "session_anchor") && causal && reference_causal && !is_collection_gap(action) &&
      !is_collection_gap(reference))
    return *causal < *reference_causal;
  // A start writes its gaps between copies of older runs, so only an action of a run's own
  // tells by its time what came after it.
  if (!by_clock || is_collection_gap(reference)) return false;
  // The fixed form of the time text sorts as the instants do.
  const auto time = text_member(action, "client_time");
  const auto reference_time = text_member(reference, "client_time");
  return time && reference_time && time->size() == reference_time->size() && *time < *reference_time;
}

}  // namespace quenlark
