#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"
#include "media/lease_store.h"
#include "media/stored_lease.h"
#include "shared/music_runtime.h"

namespace quenlark {

inline constexpr const char* music_identity_invalid_text = "The music playback identity is invalid.";
inline constexpr const char* music_commitment_invalid_text = "The music playback commitment is invalid.";
inline constexpr const char* music_lease_expired_text = "The music playback lease has expired.";

enum class LeaseRole { owner, follower };

// What claim, commit and heartbeat answer: the lease as the operation left it and the caller's
// role.
struct MusicLeaseResponse {
  LeaseRole role = LeaseRole::follower;
  StoredLease lease;
};

// Keys in the order the pages expect, the contract first.
ordered_json to_json(const MusicLeaseResponse& response);

// Everything a lease operation works with besides its arguments.
struct LeaseContext {
  MusicRuntime& runtime;
  LeaseStore store;
  const Clock& clock;
  std::chrono::milliseconds lease_life{20'000};
  std::chrono::milliseconds claim_grace{5'000};
  // Whether the current player still plays the track a lease was committed to.
  std::function<bool(const StoredLease&)> still_playing;
};

// 1 to 160 bytes of ASCII letters, digits, "-", ".", ":" and "_".
bool is_valid_playback_id(std::string_view id);
// 1 to 512 bytes holding no control character.
bool is_valid_playback_fingerprint(std::string_view text);

Result<MusicLeaseResponse> claim_lease(const LeaseContext& context, std::string_view client_id,
                                       std::string_view thread_id, std::string_view run_id);
Result<MusicLeaseResponse> commit_lease(const LeaseContext& context, std::string_view client_id,
                                        std::string_view run_id, std::string_view lease_id, std::uint64_t epoch,
                                        std::string_view playback_fingerprint);
Result<MusicLeaseResponse> heartbeat_lease(const LeaseContext& context, std::string_view client_id,
                                           std::string_view run_id, std::string_view lease_id,
                                           std::uint64_t epoch);
// True when the caller's lease was removed.
Result<bool> release_lease(const LeaseContext& context, std::string_view client_id, std::string_view run_id,
                           std::string_view lease_id, std::uint64_t epoch);
// Removes whatever lease there is; true when there was a file.
Result<bool> override_lease(const LeaseContext& context);

}  // namespace quenlark
