/*
 * Keeps the lease in one JSON file inside a user-private directory, next to a separate lock file
 * that all of this user's processes contend on. Every access first checks again that the directory
 * is private. Load reports any failure as no lease, while save, delete and the lock return errors.
 * A save writes a per-process temporary file, flushes it to disk and renames it over the lease
 * file.
 */
#include "media/lease_store.h"

#include <system_error>

#include "core/files.h"
#include "platform/file_attributes.h"

namespace quenlark {
namespace {

// The host writes about three hundred bytes; anything far larger is not a lease.
constexpr std::size_t lease_file_limit = 65'536;

}  // namespace

std::filesystem::path LeaseStore::temporary_path() const {
  // The process id in the name keeps two processes saving at once from writing the same temporary
  // file.
  return directory / ("quenlark-music-playback-lease.v1." + std::to_string(process_id) + ".tmp");
}

Result<platform::FileLock> acquire_lease_lock(const LeaseStore& store) {
  if (!platform::is_private_directory(store.directory)) return fail(music_lease_folder_refused_text);
  auto lock = platform::lock_file_exclusively(store.directory / music_lease_lock_name, store.lock_wait);
  if (!lock) return fail(lock.error());
  // An empty result means the wait ran out while another holder kept the lock.
  if (!*lock) return fail(music_lease_timeout_text);
  return std::move(**lock);
}

std::optional<StoredLease> load_stored_lease(const LeaseStore& store) {
  if (!platform::is_private_directory(store.directory)) return std::nullopt;
  auto file = platform::open_regular_file_for_reading(store.lease_file_path());
  if (!file) return std::nullopt;
  // One byte more than the limit is read, so a file of 65537 bytes or more is caught as too large.
  std::string text(lease_file_limit + 1, '\0');
  auto got = read_up_to(file->get(), text.data(), text.size());
  if (!got || *got > lease_file_limit) return std::nullopt;
  text.resize(*got);
  // Text that doesn't parse also gives no lease.
  return read_stored_lease(text);
}

Status save_stored_lease(const LeaseStore& store, const StoredLease& lease) {
  if (!platform::is_private_directory(store.directory)) return fail(music_lease_folder_refused_text);
  const auto temporary = store.temporary_path();
  auto file = platform::create_file_anew(temporary);
  if (!file) return fail(file.error());
  if (auto written = write_all(file->get(), write_stored_lease(lease)); !written) return written;
  // Flushed before the rename, so the lease file's name only ever points at fully written data.
  if (auto synced = sync_data(file->get()); !synced) return synced;
  // rename(2) replaces an existing lease file in one step, so it need not be removed first.
  return rename_file(temporary, store.lease_file_path());
}

Result<bool> delete_stored_lease(const LeaseStore& store) {
  if (!platform::is_private_directory(store.directory)) return fail(music_lease_folder_refused_text);
  std::error_code error;
  // remove gives false without an error when no lease file exists.
  const bool removed = std::filesystem::remove(store.lease_file_path(), error);
  if (error) return fail(os_error_text(error.value()));
  return removed;
}

}  // namespace quenlark
