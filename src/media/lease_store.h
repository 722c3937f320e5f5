#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"
#include "media/stored_lease.h"
#include "platform/file_lock.h"
#include "shared/music_runtime.h"

namespace quenlark {

inline constexpr const char* music_lease_file_name = "quenlark-music-playback-lease.v1.json";
inline constexpr const char* music_lease_lock_name = "quenlark-music-playback-lease.v1.lock";
inline constexpr const char* music_lease_unavailable_text = "The music lease is unavailable.";
inline constexpr const char* music_lease_timeout_text = "Timed out waiting for the music playback lease.";
inline constexpr const char* music_lease_folder_refused_text =
    "The music lease folder is not private to this user.";

// Where this user's processes keep the lease, and how long one waits for another.
struct LeaseStore {
  // A directory only this user can enter; checked again on every access.
  std::filesystem::path directory;
  std::chrono::milliseconds lock_wait{5'000};
  std::uint32_t process_id = 0;

  std::filesystem::path lease_file_path() const { return directory / music_lease_file_name; }
  // The lease file's name with its extension replaced by the writer's process id and "tmp".
  std::filesystem::path temporary_path() const;
};

// The lease as the file holds it; none for a missing, unreadable or foreign file, which stays
// untouched.
std::optional<StoredLease> load_stored_lease(const LeaseStore& store);

// Replaces the lease file whole: readers see the old lease or the new one, never part of one.
// The temporary file is made anew; a FIFO, a link or a directory standing at its path is
// refused at once, so a save never waits while it holds the lease locks.
Status save_stored_lease(const LeaseStore& store, const StoredLease& lease);

// True when a lease file was removed, false when there was none.
Result<bool> delete_stored_lease(const LeaseStore& store);

// Waits for the lock that all of this user's processes share; the timeout text when another
// holder kept it for the whole wait.
Result<platform::FileLock> acquire_lease_lock(const LeaseStore& store);

// Runs `work` while holding this process's lease lock and then the shared one, released in the
// reverse order on every way out. An exception escaping `work` leaves this process's lease
// unavailable for good.
template <class Work>
auto with_lease_locks(MusicRuntime& runtime, const LeaseStore& store, Work work) -> decltype(work()) {
  auto section = runtime.lease_operations.lock();
  if (section.poisoned()) return fail(music_lease_unavailable_text);
  auto shared = acquire_lease_lock(store);
  if (!shared) return fail(shared.error());
  return work();
}

}  // namespace quenlark
