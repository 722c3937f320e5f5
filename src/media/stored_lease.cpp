/*
 * Reads and writes the lease file's JSON. read_stored_lease refuses a byte-order mark, then parses
 * with a callback that rejects a repeated known key in the outer object. It maps either an object
 * or a ten-value array onto the fixed key order, checks each value's type, and requires the
 * expected contract. write_stored_lease writes the contract and then the fields from
 * add_lease_fields, in the same key order.
 */
#include "media/stored_lease.h"

#include <array>
#include <set>

#include "core/json.h"

namespace quenlark {
namespace {

// The order of StoredLease's fields and of the array form. Index 5, the fingerprint, is the only
// value allowed to be absent.
constexpr std::array<std::string_view, 10> lease_keys{
    "contract",          "lease_id",        "idempotency_key", "epoch",        "state",
    "playback_fingerprint", "owner_client_id", "owner_thread_id", "owner_run_id", "expires_unix_ms"};

bool is_lease_key(std::string_view key) {
  for (const auto known : lease_keys)
    if (key == known) return true;
  return false;
}

struct RepeatedKey {};

// Parses one JSON value; a lease key given twice in the outer object makes the text unreadable,
// while keys the lease does not use may be anything.
std::optional<json> parse_lease_json(std::string_view text) {
  // Counts open objects and arrays, so depth 1 means keys of the outer object; a known key
  // repeated in a nested object is allowed.
  int depth = 0;
  std::set<std::string> seen;
  const auto refuse_repeated_keys = [&](int, nlohmann::detail::parse_event_t event, json& parsed) {
    using event_t = nlohmann::detail::parse_event_t;
    if (event == event_t::object_start || event == event_t::array_start) ++depth;
    if (event == event_t::object_end || event == event_t::array_end) --depth;
    if (event == event_t::key && depth == 1) {
      auto key = parsed.get<std::string>();
      // Only known keys are tracked, so an unknown key given twice passes; the exception stops the
      // parse at the first repeat.
      if (is_lease_key(key) && !seen.insert(std::move(key)).second) throw RepeatedKey{};
    }
    // True keeps every value the parser builds.
    return true;
  };
  try {
    // Parsing the whole text means anything other than white space after the value is a parse
    // error, and that error is caught below.
    return json::parse(text.begin(), text.end(), refuse_repeated_keys);
  } catch (const RepeatedKey&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The ten values in field order; none when one is missing or of another type.
std::optional<StoredLease> lease_from_values(const std::array<const json*, 10>& values) {
  static const json absent_fingerprint = nullptr;
  // A missing fingerprint reads as an explicit null, so it then passes the same type test as a
  // stored null.
  const json* fingerprint = values[5] ? values[5] : &absent_fingerprint;
  for (std::size_t index = 0; index < values.size(); ++index)
    if (index != 5 && values[index] == nullptr) return std::nullopt;

  StoredLease lease;
  const auto contract = as_text(*values[0]);
  const auto lease_id = as_text(*values[1]);
  const auto idempotency_key = as_text(*values[2]);
  const auto epoch = as_u64(*values[3]);
  const auto state = as_text(*values[4]);
  const auto owner_client_id = as_text(*values[6]);
  const auto owner_thread_id = as_text(*values[7]);
  const auto owner_run_id = as_text(*values[8]);
  const auto expires = as_u64(*values[9]);
  if (!contract || !lease_id || !idempotency_key || !epoch || !state || !owner_client_id || !owner_thread_id ||
      !owner_run_id || !expires)
    return std::nullopt;
  // The fingerprint must be null or a string; a number or an object refuses the whole lease.
  if (!fingerprint->is_null() && !fingerprint->is_string()) return std::nullopt;
  lease.contract = *contract;
  lease.lease_id = *lease_id;
  lease.idempotency_key = *idempotency_key;
  lease.epoch = *epoch;
  lease.state = *state;
  if (fingerprint->is_string()) lease.playback_fingerprint = fingerprint->get<std::string>();
  lease.owner_client_id = *owner_client_id;
  lease.owner_thread_id = *owner_thread_id;
  lease.owner_run_id = *owner_run_id;
  lease.expires_unix_ms = *expires;
  return lease;
}

std::optional<StoredLease> lease_from_json(const json& value) {
  std::array<const json*, 10> values{};
  if (value.is_array()) {
    // An array must hold exactly ten values; no more and no fewer are allowed.
    if (value.size() != lease_keys.size()) return std::nullopt;
    for (std::size_t index = 0; index < values.size(); ++index) values[index] = &value[index];
  } else if (value.is_object()) {
    // A key that is not found leaves its slot null, which lease_from_values refuses for every slot
    // but the fingerprint.
    for (std::size_t index = 0; index < values.size(); ++index) values[index] = find_member(value, lease_keys[index]);
  } else {
    // A scalar at the top, such as a number or a string, is no lease.
    return std::nullopt;
  }
  return lease_from_values(values);
}

}  // namespace

std::optional<StoredLease> read_stored_lease(std::string_view text) {
  // The JSON reader would skip a byte-order mark; a lease file never carries one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  const auto parsed = parse_lease_json(text);
  if (!parsed) return std::nullopt;
  auto lease = lease_from_json(*parsed);
  // The contract is checked last, after the types, so a well-formed lease of another contract is
  // still refused.
  if (!lease || lease->contract != music_lease_contract) return std::nullopt;
  return lease;
}

void add_lease_fields(ordered_json& object, const StoredLease& lease) {
  object["lease_id"] = lease.lease_id;
  object["idempotency_key"] = lease.idempotency_key;
  object["epoch"] = lease.epoch;
  object["state"] = lease.state;
  // An absent fingerprint is written as an explicit null, which reads back as none.
  object["playback_fingerprint"] = lease.playback_fingerprint ? ordered_json(*lease.playback_fingerprint) : ordered_json(nullptr);
  object["owner_client_id"] = lease.owner_client_id;
  object["owner_thread_id"] = lease.owner_thread_id;
  object["owner_run_id"] = lease.owner_run_id;
  object["expires_unix_ms"] = lease.expires_unix_ms;
}

std::string write_stored_lease(const StoredLease& lease) {
  ordered_json object = ordered_json::object();
  // The contract comes first, then the rest in field order, matching lease_keys.
  object["contract"] = lease.contract;
  add_lease_fields(object, lease);
  return to_compact_json(object);
}

}  // namespace quenlark
