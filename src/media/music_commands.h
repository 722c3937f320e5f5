/*
 * Declares the page commands for media playback: a snapshot of the current player, a control
 * action, and the claim, commit, heartbeat, release and user override of the playback lease. Every
 * command takes the App and the calling window. The lease commands also take the MusicRuntime
 * shared across calls, and the ids and epoch that name the lease they act on.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "media/lease_operations.h"
#include "media/music_snapshot.h"
#include "platform/window_system.h"
#include "shared/music_runtime.h"

namespace quenlark {

// Only references to App appear here, so a declaration is enough.
class App;

// The failure text of snapshot and control when the app has no media session to ask.
inline constexpr const char* media_session_missing_text = "The system media session is unavailable.";

// The page commands of media playback. Each first checks the calling window and answers its
// refusal unchanged, touching nothing.
Result<MusicSnapshot> music_snapshot(App& app, const platform::Window& caller, bool include_artwork);
Result<bool> music_control(App& app, const platform::Window& caller, std::string_view action,
                           std::optional<std::uint64_t> position_ms);

// Starts a lease for one client, thread and run; the answer carries the lease fields.
Result<MusicLeaseResponse> music_claim_lease(App& app, const platform::Window& caller, MusicRuntime& runtime,
                                             std::string_view client_id, std::string_view thread_id,
                                             std::string_view run_id);
// Binds a claimed lease to the fingerprint of the track then playing.
Result<MusicLeaseResponse> music_commit_lease(App& app, const platform::Window& caller, MusicRuntime& runtime,
                                              std::string_view client_id, std::string_view run_id,
                                              std::string_view lease_id, std::uint64_t epoch,
                                              std::string_view playback_fingerprint);
// Keeps a held lease alive; the lease id and epoch must name the current lease.
Result<MusicLeaseResponse> music_heartbeat_lease(App& app, const platform::Window& caller, MusicRuntime& runtime,
                                                 std::string_view client_id, std::string_view run_id,
                                                 std::string_view lease_id, std::uint64_t epoch);
// Gives up a held lease, named by client, run, lease id and epoch.
Result<bool> music_release_lease(App& app, const platform::Window& caller, MusicRuntime& runtime,
                                 std::string_view client_id, std::string_view run_id, std::string_view lease_id,
                                 std::uint64_t epoch);
// Lets the user take over playback whatever lease is held.
Result<bool> music_user_override_lease(App& app, const platform::Window& caller, MusicRuntime& runtime);

}  // namespace quenlark
