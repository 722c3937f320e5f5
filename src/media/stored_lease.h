#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace quenlark {

inline constexpr std::string_view music_lease_contract = "quenlark.music-playback-lease.v1";

// The lease as the lease file keeps it; the fields' order is the order of the file's keys.
struct StoredLease {
  std::string contract{music_lease_contract};
  std::string lease_id;
  std::string idempotency_key;
  std::uint64_t epoch = 0;
  std::string state;
  std::optional<std::string> playback_fingerprint;
  std::string owner_client_id;
  std::string owner_thread_id;
  std::string owner_run_id;
  std::uint64_t expires_unix_ms = 0;

  bool operator==(const StoredLease&) const = default;
};

// One JSON value (an object with the ten keys, others skipped, or an array of the ten values in
// order) followed by nothing but JSON white space. None for anything else: a byte-order mark, a
// known key given twice, a missing or mistyped value, or another contract.
std::optional<StoredLease> read_stored_lease(std::string_view text);

// The lease's fields after its contract, in field order, added to `object`: the lease file and
// the command answers carry them alike.
void add_lease_fields(ordered_json& object, const StoredLease& lease);

// The compact object, keys in field order, no line break at the end.
std::string write_stored_lease(const StoredLease& lease);

}  // namespace quenlark
