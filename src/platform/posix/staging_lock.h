#pragma once

#include <optional>

#include "core/result.h"
#include "platform/file_lock.h"

namespace quenlark::platform {

// The lock that says a running host is writing into a staging folder. The host that makes the
// folder holds it for the download's whole life; a start takes a left folder only once it holds
// its lock, so that it never takes the download of a host that runs elsewhere with the same
// download folder (a network home used on two machines, a session without this one's runtime
// folder). It is flock(2) on a file of the folder opened for writing: on NFS the client turns it
// into a lock the server keeps for every client, and the system drops it when its holder ends in
// any way, a kill included.
inline constexpr const char* staging_lock_name = "lock";

// Takes the lock of the open staging folder `staging` without waiting, making its file when
// missing. None when another holds it, when the folder is gone, when the file is not a regular
// file of ours, or when the file under the lock's name is no longer the one locked (its holder
// removed it on its way out). An error when no lock can be kept there: the file system keeps
// none, or the lock's file cannot be made.
Result<std::optional<FileLock>> take_staging_lock(int staging);

}  // namespace quenlark::platform
