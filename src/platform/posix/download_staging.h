#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/file_lock.h"

namespace quenlark::platform {

// The engine writes each download into a staging folder of its own inside the download folder:
// new, private (0700) and named ".quenlark-download-" and six random letters or digits, so that
// no name it opens was there before it. The folder holds the engine's file, "download", and once
// that file is complete and on the disk, the mark "complete" with the name it is to take and its
// length. A start after a kill tells a finished file from a partial one by that mark alone. The
// host that writes into the folder holds its lock (platform/posix/staging_lock.h) throughout.
inline constexpr std::string_view download_staging_prefix = ".quenlark-download-";
inline constexpr std::size_t download_staging_suffix_length = 6;
inline constexpr const char* staged_download_name = "download";
inline constexpr const char* download_mark_name = "complete";
// A mark holds one file name (at most 255 bytes, each escaped in at most six) and a number.
inline constexpr std::size_t max_download_mark_bytes = 4096;

// True for the names make_download_staging gives, and only those.
bool is_download_staging_name(std::string_view name);

// A staging folder and its lock, held for as long as the download lives; none where no lock can
// be kept there (no start can take the folder then either).
struct DownloadStaging {
  std::filesystem::path path;
  std::optional<FileLock> lock;
};

// A new staging folder inside `folder`, which is created first when missing, with its lock held.
Result<DownloadStaging> make_download_staging(const std::filesystem::path& folder);

// Removes the staging folder and all it holds, its lock's file last and the lock only then, so
// that no start takes the folder for a left one on the way.
void remove_download_staging(DownloadStaging staging);

// What the mark says: the file's name in the download folder and its length in bytes.
struct DownloadMark {
  std::string name;
  std::uint64_t length = 0;
};

std::string download_mark_text(const DownloadMark& mark);

// Nothing unless `text` is a whole mark whose name is a plain file name; so a mark that a
// power loss cut, zeroed or filled with garbage reads as no mark.
std::optional<DownloadMark> read_download_mark(std::string_view text);

// Once the engine has finished the file of `staging`: flushes it to the disk, marks it complete,
// and moves it into the download folder around `staging` under download_file_name(suggested)
// or the next free numbered name. Gives where it landed. The staging folder stays for the
// caller to remove.
Result<std::filesystem::path> place_staged_download(const std::filesystem::path& staging, std::string_view suggested);

// Moves the marked file of the open staging folder `staging` into the open download folder
// `folder` and flushes that folder, so that the file is in place on the disk before its mark
// goes. Gives the name it took.
Result<std::string> move_marked_download(int staging, int folder, const DownloadMark& mark);

}  // namespace quenlark::platform
