#include "platform/posix/left_downloads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "platform/posix/download_staging.h"

namespace quenlark::platform {

namespace {

// Calls `visit` with the name of each entry of the open directory `directory`, "." and ".."
// left out, while it returns true; false when the directory cannot be read.
template <class Visit>
bool visit_entries(int directory, Visit visit) {
  const int listing = ::dup(directory);
  if (listing < 0) return false;
  DIR* stream = ::fdopendir(listing);
  if (!stream) {
    ::close(listing);
    return false;
  }
  ::rewinddir(stream);
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!visit(name)) break;
  }
  ::closedir(stream);
  return true;
}

// Up to `limit` entry names of the open directory `directory`; nothing when it holds more.
std::optional<std::vector<std::string>> entry_names(int directory, int limit) {
  std::vector<std::string> names;
  bool within = true;
  const bool read = visit_entries(directory, [&](std::string_view name) {
    within = static_cast<int>(names.size()) < limit;
    if (within) names.emplace_back(name);
    return within;
  });
  if (!read || !within) return std::nullopt;
  return names;
}

bool owned_here(const struct stat& status) { return status.st_uid == ::geteuid(); }

// The staging folder `name` of `folder`, opened without following a link, when it is a real
// folder of this user holding only regular files of this user, and their names.
struct LeftDownload {
  FileDescriptor staging;
  std::vector<std::string> files;
};

std::optional<LeftDownload> open_left_download(int folder, const std::string& name) {
  struct stat seen {};
  if (::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(seen.st_mode) || !owned_here(seen))
    return std::nullopt;
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  LeftDownload left{FileDescriptor(fd), {}};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) return std::nullopt;
  auto names = entry_names(fd, max_entries_in_left_download);
  if (!names) return std::nullopt;
  for (const std::string& file : *names) {
    struct stat status {};
    if (::fstatat(fd, file.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
        !owned_here(status))
      return std::nullopt;
  }
  left.files = std::move(*names);
  return left;
}

// The mark of a left download, when it has a whole one.
std::optional<DownloadMark> read_mark(int staging) {
  const int fd = ::openat(staging, download_mark_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  FileDescriptor file(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) > max_download_mark_bytes)
    return std::nullopt;
  std::string text(max_download_mark_bytes + 1, '\0');
  auto got = read_up_to(fd, text.data(), text.size());
  if (!got) return std::nullopt;
  text.resize(*got);
  return read_download_mark(text);
}

// The marked file, when it is there whole: as long as the mark says.
bool staged_file_is_whole(int staging, const DownloadMark& mark) {
  struct stat status {};
  return ::fstatat(staging, staged_download_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
         static_cast<std::uint64_t>(status.st_size) == mark.length;
}

void settle_left_download(int folder, const std::string& name) {
  auto left = open_left_download(folder, name);
  if (!left) return;
  const int staging = left->staging.get();
  // A kill after the move leaves the mark without its file; the file is in place already.
  if (const auto mark = read_mark(staging); mark && staged_file_is_whole(staging, *mark))
    if (!move_marked_download(staging, folder, *mark)) return;
  // The mark goes last, so a kill on the way leaves nothing that a later start would place.
  for (const std::string& file : left->files)
    if (file != download_mark_name) ::unlinkat(staging, file.c_str(), 0);
  ::unlinkat(staging, download_mark_name, 0);
  ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

void settle_left_downloads(const std::filesystem::path& folder) {
  // The download folder itself may be a link (a person's Downloads on another disk), as it is
  // for the downloads themselves.
  auto opened = open_file(folder, O_RDONLY | O_DIRECTORY);
  if (!opened) return;
  std::vector<std::string> left;
  int read = 0;
  visit_entries(opened->get(), [&](std::string_view name) {
    if (is_download_staging_name(name)) left.emplace_back(name);
    return ++read < max_download_folder_entries_read && static_cast<int>(left.size()) < max_left_downloads_per_start;
  });
  for (const std::string& name : left) settle_left_download(opened->get(), name);
}

}  // namespace quenlark::platform
