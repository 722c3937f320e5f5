#pragma once

#include <cstddef>
#include <filesystem>

namespace quenlark::platform {

// How much of the download folder one start looks at, so that a folder that someone filled
// cannot hold the start up.
inline constexpr int max_download_folder_entries_read = 65536;
// Folders settled; those left alone (another host's, or not of our shape) do not count, and
// the looks at folders have a bound of their own.
inline constexpr int max_left_downloads_per_start = 64;
inline constexpr std::size_t max_left_downloads_looked_at_per_start = 1024;
inline constexpr int max_entries_in_left_download = 8;

// What a start does, before any page can download, with the staging folders that downloads cut
// short by a kill left in `folder`: a marked complete file goes into the download folder under
// its name, or the next free one, as a finished download would; everything else in the staging
// folder goes, and the folder with it. Only folders of the staging name are touched, and only
// those that are real folders of this user holding only regular files of this user; no link is
// followed, anything else is left as it is. A folder is taken only with its lock
// (platform/posix/staging_lock.h), so no download of a host that still runs is taken for a left
// one, wherever that host runs: the instance claim covers one runtime folder, and a download
// folder can be shared more widely. Where more folders are there than a start looks at, each
// start looks at others drawn at random.
void settle_left_downloads(const std::filesystem::path& folder);

}  // namespace quenlark::platform
