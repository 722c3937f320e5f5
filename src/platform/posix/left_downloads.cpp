#include "platform/posix/left_downloads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "core/random.h"
#include "platform/posix/download_names.h"
#include "platform/posix/download_staging.h"
#include "platform/posix/staging_lock.h"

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

std::uint64_t seed_from_random_source() {
  const Bytes bytes = random_bytes(sizeof(std::uint64_t));
  std::uint64_t seed = 0;
  std::memcpy(&seed, bytes.data(), sizeof seed);
  return seed;
}

bool owned_here(const struct stat& status) { return status.st_uid == ::geteuid(); }

// The staging folder `name` of `folder`, opened without following a link, when it is a real
// folder of this user.
std::optional<FileDescriptor> open_staging_folder(int folder, const std::string& name) {
  struct stat seen {};
  if (::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(seen.st_mode) || !owned_here(seen))
    return std::nullopt;
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  FileDescriptor staging(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) return std::nullopt;
  return staging;
}

// The names in the open staging folder `staging`, when it holds only regular files of this user.
std::optional<std::vector<std::string>> our_files(int staging) {
  auto names = entry_names(staging, max_entries_in_left_download);
  if (!names) return std::nullopt;
  for (const std::string& file : *names) {
    struct stat status {};
    if (::fstatat(staging, file.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
        !owned_here(status))
      return std::nullopt;
  }
  return names;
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

// Where the system cannot rename without replacing, the move links the file into place before it
// drops the staged name; a kill between the two leaves the staged file under one of the names the
// move tries as well. Only a file with a second link is looked for there.
bool linked_into_place(int staging, int folder, const DownloadMark& mark) {
  struct stat status {};
  return ::fstatat(staging, staged_download_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && status.st_nlink > 1 &&
         download_name_holding(folder, mark.name, status).has_value();
}

// Settles the left staging folder `name` of `folder`: true once it took the folder, false when
// it left it as it is.
bool settle_left_download(int folder, const std::string& name) {
  auto opened = open_staging_folder(folder, name);
  // The shape is seen before the lock is taken, so that a folder left alone gains no lock file.
  if (!opened || !our_files(opened->get())) return false;
  const int staging = opened->get();
  auto lock = take_staging_lock(staging);
  if (!lock || !*lock) return false;
  // Seen again, now that no writer can be adding to it.
  const auto files = our_files(staging);
  if (!files) return false;
  // A kill after the move leaves the mark without its file; the file is in place already.
  if (const auto mark = read_mark(staging); mark && staged_file_is_whole(staging, *mark)) {
    if (linked_into_place(staging, folder, *mark)) ::unlinkat(staging, staged_download_name, 0);
    else if (!move_marked_download(staging, folder, *mark)) return false;
  }
  // The mark goes after the rest, so a kill on the way leaves nothing that a later start would
  // place, and the lock's file last.
  for (const std::string& file : *files)
    if (file != download_mark_name && file != staging_lock_name) ::unlinkat(staging, file.c_str(), 0);
  ::unlinkat(staging, download_mark_name, 0);
  ::unlinkat(staging, staging_lock_name, 0);
  // On NFS a removed file stays as a hidden one while it is open, and the folder with it.
  lock->reset();
  ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
  return true;
}

// Up to `count` of the staging folders' names in the open directory `folder`, drawn evenly
// from all of them (reservoir sampling), so that folders a start leaves alone do not stand
// before the same others at every start.
std::vector<std::string> sample_staging_names(int folder, std::size_t count) {
  std::vector<std::string> sample;
  std::mt19937_64 draw(seed_from_random_source());
  std::uint64_t seen = 0;
  int read = 0;
  visit_entries(folder, [&](std::string_view name) {
    if (is_download_staging_name(name)) {
      if (sample.size() < count) sample.emplace_back(name);
      else if (const auto at = std::uniform_int_distribution<std::uint64_t>(0, seen)(draw); at < count)
        sample[at] = name;
      ++seen;
    }
    return ++read < max_download_folder_entries_read;
  });
  return sample;
}

}  // namespace

void settle_left_downloads(const std::filesystem::path& folder) {
  // The download folder itself may be a link (a person's Downloads on another disk), as it is
  // for the downloads themselves.
  auto opened = open_file(folder, O_RDONLY | O_DIRECTORY);
  if (!opened) return;
  int settled = 0;
  for (const std::string& name : sample_staging_names(opened->get(), max_left_downloads_looked_at_per_start)) {
    if (settled == max_left_downloads_per_start) break;
    if (settle_left_download(opened->get(), name)) ++settled;
  }
}

}  // namespace quenlark::platform
