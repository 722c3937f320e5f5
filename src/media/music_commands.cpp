/*
 * Entry points for the page commands about media playback. Each command first hands the caller
 * window to authorize_command and returns its error unchanged when refused. Snapshot and control
 * then fetch the app's media session and fail with media_session_missing_text when there is none.
 * The lease commands instead build a LeaseContext from the app and pass it to the matching lease
 * operation. The context is rebuilt on every call, so it always carries the app's current folders,
 * timings and clock.
 */
#include "media/music_commands.h"

#include "media/music_control.h"
#include "media/playback_fingerprint.h"
#include "platform/file_lock.h"
#include "shared/app.h"
#include "shared/command_authorization.h"

namespace quenlark {
namespace {

// Gathers what the lease operations need: the shared runtime, the folder and lock wait of the
// lease store with this process's id, the clock, and the lease life and claim grace from the app's
// timings.
LeaseContext lease_context(App& app, MusicRuntime& runtime) {
  return LeaseContext{
      .runtime = runtime,
      .store = {.directory = app.folders().user_runtime,
                .lock_wait = app.timings().music_mutex_wait,
                .process_id = platform::current_process_id()},
      .clock = app.clock(),
      .lease_life = app.timings().music_lease_life,
      .claim_grace = app.timings().music_claim_grace,
      .still_playing =
          [&app](const StoredLease& lease) {
            // The check behind still_playing: a stored lease counts as backed by real playback
            // only while a media session exists and its track matches the lease's fingerprint. The
            // lambda holds app by reference, so the context must not outlive the app.
            auto* media = app.media_session();
            return media != nullptr && session_matches_lease_fingerprint(*media, lease);
          },
  };
}

}  // namespace

Result<MusicSnapshot> music_snapshot(App& app, const platform::Window& caller, bool include_artwork) {
  // Authorization runs before the session lookup, so a refused caller gets only its refusal, never
  // the missing-session text.
  if (auto admitted = authorize_command(app, caller); !admitted) return fail(admitted.error());
  auto* media = app.media_session();
  if (media == nullptr) return fail(media_session_missing_text);
  // Whether artwork is wanted is passed through unchanged; asking for it means a file read on each
  // snapshot.
  return read_media_snapshot(*media, include_artwork);
}

Result<bool> music_control(App& app, const platform::Window& caller, std::string_view action,
                           std::optional<std::uint64_t> position_ms) {
  if (auto admitted = authorize_command(app, caller); !admitted) return fail(admitted.error());
  auto* media = app.media_session();
  if (media == nullptr) return fail(media_session_missing_text);
  return control_media_session(*media, action, position_ms);
}

Result<MusicLeaseResponse> music_claim_lease(App& app, const platform::Window& caller, MusicRuntime& runtime,
                                             std::string_view client_id, std::string_view thread_id,
                                             std::string_view run_id) {
  if (auto admitted = authorize_command(app, caller); !admitted) return fail(admitted.error());
  // Only the claim carries a thread id; the later lease commands identify the owner by client id,
  // run id, lease id and epoch.
  return claim_lease(lease_context(app, runtime), client_id, thread_id, run_id);
}

Result<MusicLeaseResponse> music_commit_lease(App& app, const platform::Window& caller, MusicRuntime& runtime,
                                              std::string_view client_id, std::string_view run_id,
                                              std::string_view lease_id, std::uint64_t epoch,
                                              std::string_view playback_fingerprint) {
  if (auto admitted = authorize_command(app, caller); !admitted) return fail(admitted.error());
  // The commit stores the fingerprint the page sends; still_playing later compares the live
  // session against it.
  return commit_lease(lease_context(app, runtime), client_id, run_id, lease_id, epoch, playback_fingerprint);
}

Result<MusicLeaseResponse> music_heartbeat_lease(App& app, const platform::Window& caller, MusicRuntime& runtime,
                                                 std::string_view client_id, std::string_view run_id,
                                                 std::string_view lease_id, std::uint64_t epoch) {
  if (auto admitted = authorize_command(app, caller); !admitted) return fail(admitted.error());
  return heartbeat_lease(lease_context(app, runtime), client_id, run_id, lease_id, epoch);
}

Result<bool> music_release_lease(App& app, const platform::Window& caller, MusicRuntime& runtime,
                                 std::string_view client_id, std::string_view run_id, std::string_view lease_id,
                                 std::uint64_t epoch) {
  if (auto admitted = authorize_command(app, caller); !admitted) return fail(admitted.error());
  return release_lease(lease_context(app, runtime), client_id, run_id, lease_id, epoch);
}

Result<bool> music_user_override_lease(App& app, const platform::Window& caller, MusicRuntime& runtime) {
  if (auto admitted = authorize_command(app, caller); !admitted) return fail(admitted.error());
  // The user override takes no client identity at all, only the app's settings and the shared
  // runtime.
  return override_lease(lease_context(app, runtime));
}

}  // namespace quenlark
