/*
 * Keeps one music playback lease shared by this user's processes. Claim creates, renews or takes
 * over the lease; commit marks it playing with a hashed fingerprint; heartbeat extends it; release
 * and override delete the file. Each operation checks its ids before taking any lock. It then
 * works under with_lease_locks, loading the stored lease, deciding, and saving the whole lease
 * again where it changed. Times are wall-clock Unix milliseconds. A lease lives lease_life past
 * its last renewal and can be taken over only claim_grace after it expires. A caller whose lease
 * is gone or was replaced gets the current lease as follower rather than an error.
 */
#include "media/lease_operations.h"

#include <algorithm>
#include <limits>

#include "media/playback_fingerprint.h"

namespace quenlark {
namespace {

constexpr std::uint64_t largest_u64 = std::numeric_limits<std::uint64_t>::max();

// Clamps instead of wrapping, so an expiry near the maximum plus grace can't come out small and
// make a lease look stale. For example, max−10 plus 20 gives max.
std::uint64_t saturating_add(std::uint64_t value, std::uint64_t addend) {
  return value > largest_u64 - addend ? largest_u64 : value + addend;
}

std::uint64_t lease_clock_ms(const LeaseContext& context) { return unix_ms(context.clock.wall_now()); }

std::uint64_t renewed_expiry(const LeaseContext& context, std::uint64_t now) {
  return saturating_add(now, static_cast<std::uint64_t>(context.lease_life.count()));
}

// Live strictly before expiry; at now equal to expires_unix_ms the lease is already dead.
bool is_live(const StoredLease& lease, std::uint64_t now) { return now < lease.expires_unix_ms; }

// With expiry 100000 and grace 5000, the lease is stale from 105000 on. Between 100000 and 105000
// it is neither live nor stale, so other claimers still follow while commit and heartbeat already
// refuse.
bool is_stale(const LeaseContext& context, const StoredLease& lease, std::uint64_t now) {
  return now >= saturating_add(lease.expires_unix_ms, static_cast<std::uint64_t>(context.claim_grace.count()));
}

// Ownership for a claim includes the thread, but not the lease id or epoch that commit, heartbeat
// and release compare.
bool same_owner(const StoredLease& lease, std::string_view client_id, std::string_view thread_id,
                std::string_view run_id) {
  return lease.owner_client_id == client_id && lease.owner_thread_id == thread_id && lease.owner_run_id == run_id;
}

bool lease_identity_matches(const StoredLease& lease, std::string_view client_id, std::string_view run_id,
                            std::string_view lease_id, std::uint64_t epoch) {
  return lease.owner_client_id == client_id && lease.owner_run_id == run_id && lease.lease_id == lease_id &&
         lease.epoch == epoch;
}

// With epoch 1700000000000 and process id 4242, the id is lease-1700000000000-4242. A run named
// "manual" keys on the client; any other run keys on the run with the suffix ":1".
StoredLease new_lease(const LeaseContext& context, std::uint64_t epoch, std::uint64_t now,
                      std::string_view client_id, std::string_view thread_id, std::string_view run_id) {
  StoredLease lease;
  lease.lease_id = "lease-" + std::to_string(epoch) + "-" + std::to_string(context.store.process_id);
  lease.idempotency_key =
      run_id == "manual" ? "manual:" + std::string(client_id) : "soundtrack:" + std::string(run_id) + ":1";
  lease.epoch = epoch;
  // Stays reserved until commit_lease sets it to playing.
  lease.state = "reserved";
  lease.owner_client_id = client_id;
  lease.owner_thread_id = thread_id;
  lease.owner_run_id = run_id;
  lease.expires_unix_ms = renewed_expiry(context, now);
  return lease;
}

// A failed save returns its error, so the caller never hears of a lease that isn't on disk.
Result<MusicLeaseResponse> save_and_answer(const LeaseContext& context, StoredLease lease, LeaseRole role) {
  if (auto saved = save_stored_lease(context.store, lease); !saved) return fail(saved.error());
  return MusicLeaseResponse{role, std::move(lease)};
}

bool are_valid_ids(std::initializer_list<std::string_view> ids) {
  return std::all_of(ids.begin(), ids.end(), is_valid_playback_id);
}

// The decision of a claim once both locks are held.
Result<MusicLeaseResponse> decide_claim(const LeaseContext& context, std::string_view client_id,
                                        std::string_view thread_id, std::string_view run_id) {
  // Read once inside the locks, so every comparison and the new expiry use the same instant.
  const std::uint64_t now = lease_clock_ms(context);
  auto stored = load_stored_lease(context.store);
  // A missing lease and an unreadable one both land here, and a new lease replaces whatever file
  // was there. Its epoch is the current time.
  if (!stored) return save_and_answer(context, new_lease(context, now, now, client_id, thread_id, run_id), LeaseRole::owner);
  StoredLease lease = std::move(*stored);
  // The same client, thread and run renew their lease even when it has already expired.
  if (same_owner(lease, client_id, thread_id, run_id)) {
    lease.expires_unix_ms = renewed_expiry(context, now);
    return save_and_answer(context, std::move(lease), LeaseRole::owner);
  }
  // Not yet stale means the claimer follows, and nothing is written.
  if (!is_stale(context, lease, now)) return MusicLeaseResponse{LeaseRole::follower, std::move(lease)};
  // A committed track that still plays keeps its owner: the claimer keeps it alive for them.
  if (lease.state == "playing" && context.still_playing && context.still_playing(lease)) {
    lease.expires_unix_ms = renewed_expiry(context, now);
    return save_and_answer(context, std::move(lease), LeaseRole::follower);
  }
  // The epoch always rises. For example, an old epoch of 1000 at now 1700000000000 gives now. If
  // the clock stepped back below the old epoch, old+1 still exceeds it.
  const std::uint64_t epoch = std::max(saturating_add(lease.epoch, 1), now);
  return save_and_answer(context, new_lease(context, epoch, now, client_id, thread_id, run_id), LeaseRole::owner);
}

}  // namespace

ordered_json to_json(const MusicLeaseResponse& response) {
  const StoredLease& lease = response.lease;
  ordered_json object = ordered_json::object();
  object["contract"] = music_lease_contract;
  // Only owner and follower exist, so any non-owner role prints as follower.
  object["role"] = response.role == LeaseRole::owner ? "owner" : "follower";
  add_lease_fields(object, lease);
  return object;
}

bool is_valid_playback_id(std::string_view id) {
  // Checks bytes, not characters, so only ASCII can pass, and the 160 limit counts bytes.
  if (id.empty() || id.size() > 160) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
}

bool is_valid_playback_fingerprint(std::string_view text) {
  if (text.empty() || text.size() > 512) return false;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const auto byte = static_cast<unsigned char>(text[index]);
    // Rejects the C0 controls and DEL. Other bytes, including non-UTF-8 ones, are not checked
    // here.
    if (byte < 0x20 || byte == 0x7f) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (byte == 0xc2 && index + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[index + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

Result<MusicLeaseResponse> claim_lease(const LeaseContext& context, std::string_view client_id,
                                       std::string_view thread_id, std::string_view run_id) {
  // Invalid ids fail before any lock is taken.
  if (!are_valid_ids({client_id, thread_id, run_id})) return fail(music_identity_invalid_text);
  return with_lease_locks(context.runtime, context.store,
                          [&] { return decide_claim(context, client_id, thread_id, run_id); });
}

Result<MusicLeaseResponse> commit_lease(const LeaseContext& context, std::string_view client_id,
                                        std::string_view run_id, std::string_view lease_id, std::uint64_t epoch,
                                        std::string_view playback_fingerprint) {
  if (!are_valid_ids({client_id, run_id, lease_id}) || !is_valid_playback_fingerprint(playback_fingerprint))
    return fail(music_commitment_invalid_text);
  return with_lease_locks(context.runtime, context.store, [&]() -> Result<MusicLeaseResponse> {
    auto stored = load_stored_lease(context.store);
    // A missing lease is an error for commit, unlike a replaced or expired one, which is answered
    // as follower.
    if (!stored) return fail(music_lease_expired_text);
    StoredLease lease = std::move(*stored);
    if (!is_live(lease, lease_clock_ms(context)) || !lease_identity_matches(lease, client_id, run_id, lease_id, epoch))
      return MusicLeaseResponse{LeaseRole::follower, std::move(lease)};
    lease.state = "playing";
    // Only the hash of the fingerprint is stored.
    lease.playback_fingerprint = hash_playback_fingerprint(playback_fingerprint);
    // Reads the clock again, so the new expiry counts from after the liveness check.
    lease.expires_unix_ms = renewed_expiry(context, lease_clock_ms(context));
    return save_and_answer(context, std::move(lease), LeaseRole::owner);
  });
}

Result<MusicLeaseResponse> heartbeat_lease(const LeaseContext& context, std::string_view client_id,
                                           std::string_view run_id, std::string_view lease_id,
                                           std::uint64_t epoch) {
  if (!are_valid_ids({client_id, run_id, lease_id})) return fail(music_identity_invalid_text);
  return with_lease_locks(context.runtime, context.store, [&]() -> Result<MusicLeaseResponse> {
    const std::uint64_t now = lease_clock_ms(context);
    auto stored = load_stored_lease(context.store);
    if (!stored) return fail(music_lease_expired_text);
    StoredLease lease = std::move(*stored);
    // Only a live lease with the same client, run, lease id and epoch is extended.
    if (!is_live(lease, now) || !lease_identity_matches(lease, client_id, run_id, lease_id, epoch))
      return MusicLeaseResponse{LeaseRole::follower, std::move(lease)};
    lease.expires_unix_ms = renewed_expiry(context, now);
    return save_and_answer(context, std::move(lease), LeaseRole::owner);
  });
}

Result<bool> release_lease(const LeaseContext& context, std::string_view client_id, std::string_view run_id,
                           std::string_view lease_id, std::uint64_t epoch) {
  if (!are_valid_ids({client_id, run_id, lease_id})) return fail(music_identity_invalid_text);
  return with_lease_locks(context.runtime, context.store, [&]() -> Result<bool> {
    const auto stored = load_stored_lease(context.store);
    // No lease, or someone else's, gives false and leaves the file as it is.
    if (!stored || !lease_identity_matches(*stored, client_id, run_id, lease_id, epoch)) return false;
    return delete_stored_lease(context.store);
  });
}

Result<bool> override_lease(const LeaseContext& context) {
  // Checks no identity and takes no ids, so it deletes any holder's lease under the same locks.
  return with_lease_locks(context.runtime, context.store, [&] { return delete_stored_lease(context.store); });
}

}  // namespace quenlark
