#include "platform/posix/download_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "platform/posix/download_names.h"
#include "platform/posix/staging_lock.h"

namespace quenlark::platform {

namespace {

constexpr std::size_t max_file_name_bytes = 255;

// A start of another host may take a new folder for a left one in the moment before its lock is
// held; that start removes it, and the download makes another.
constexpr int max_staging_attempts = 8;

bool is_plain_file_name(const std::string& name) {
  return !name.empty() && name.size() <= max_file_name_bytes && name.find('\0') == std::string::npos &&
         download_file_name(name) == name;
}

// Writes the mark beside the file and flushes both the mark and the folder's entry for it.
Status write_download_mark(int staging, const DownloadMark& mark) {
  const int fd = ::openat(staging, download_mark_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  FileDescriptor file(fd);
  if (auto written = write_all(file.get(), download_mark_text(mark)); !written) return written;
  if (::fsync(file.get()) != 0 || ::fsync(staging) != 0) return fail(os_error_text(errno));
  return ok();
}

// The staged file's length, once its bytes are on the disk.
Result<std::uint64_t> flush_staged_file(int staging) {
  const int fd = ::openat(staging, staged_download_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  FileDescriptor file(fd);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(status.st_mode)) return fail("not a regular file");
  if (::fsync(file.get()) != 0) return fail(os_error_text(errno));
  return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace

bool is_download_staging_name(std::string_view name) {
  if (!name.starts_with(download_staging_prefix)) return false;
  const auto suffix = name.substr(download_staging_prefix.size());
  return suffix.size() == download_staging_suffix_length &&
         std::all_of(suffix.begin(), suffix.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

Result<DownloadStaging> make_download_staging(const std::filesystem::path& folder) {
  for (int attempt = 0; attempt < max_staging_attempts; ++attempt) {
    auto made = make_private_directory(folder, download_staging_prefix);
    if (!made) return fail(made.error());
    auto staging = open_file(*made, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!staging) continue;
    auto lock = take_staging_lock(staging->get());
    // Where no lock can be kept, no start can take the folder either; a download that cannot
    // write there fails on its own.
    if (!lock) return DownloadStaging{std::move(*made), std::nullopt};
    if (*lock) return DownloadStaging{std::move(*made), std::move(*lock)};
  }
  return fail("no staging folder could be kept for the download");
}

void remove_download_staging(DownloadStaging staging) {
  std::error_code ignored;
  std::vector<std::filesystem::path> entries;
  for (auto it = std::filesystem::directory_iterator(staging.path, ignored);
       !ignored && it != std::filesystem::directory_iterator(); it.increment(ignored))
    if (it->path().filename() != staging_lock_name) entries.push_back(it->path());
  for (const auto& entry : entries) std::filesystem::remove_all(entry, ignored);
  std::filesystem::remove(staging.path / staging_lock_name, ignored);
  // On NFS a removed file stays as a hidden one while it is open, and the folder with it.
  staging.lock.reset();
  std::filesystem::remove(staging.path, ignored);
}

std::string download_mark_text(const DownloadMark& mark) {
  return to_compact_json(json{{"length", mark.length}, {"name", mark.name}});
}

std::optional<DownloadMark> read_download_mark(std::string_view text) {
  if (text.size() > max_download_mark_bytes) return std::nullopt;
  auto parsed = parse_json_strict(text);
  if (!parsed || !has_exactly_keys(*parsed, {"length", "name"})) return std::nullopt;
  auto length = as_u64((*parsed)["length"]);
  auto name = as_text((*parsed)["name"]);
  if (!length || !name || !is_plain_file_name(*name)) return std::nullopt;
  return DownloadMark{std::move(*name), *length};
}

Result<std::string> move_marked_download(int staging, int folder, const DownloadMark& mark) {
  auto taken = move_to_free_name_at(staging, staged_download_name, folder, mark.name);
  // The file is in place either way; a folder that cannot be flushed leaves only the chance
  // that a power loss moves it back into its staging folder.
  if (taken) (void)::fsync(folder);
  return taken;
}

Result<std::filesystem::path> place_staged_download(const std::filesystem::path& staging, std::string_view suggested) {
  const std::filesystem::path folder = staging.parent_path();
  auto staging_fd = open_file(staging, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!staging_fd) return fail(staging_fd.error());
  auto folder_fd = open_file(folder, O_RDONLY | O_DIRECTORY);
  if (!folder_fd) return fail(folder_fd.error());
  auto length = flush_staged_file(staging_fd->get());
  if (!length) return fail(length.error());
  const DownloadMark mark{download_file_name(suggested), *length};
  // Without the mark the file still goes into place now; only a kill before that would lose it.
  (void)write_download_mark(staging_fd->get(), mark);
  auto taken = move_marked_download(staging_fd->get(), folder_fd->get(), mark);
  if (!taken) return fail(taken.error());
  return folder / *taken;
}

}  // namespace quenlark::platform
