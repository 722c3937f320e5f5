/*
 * Finds and claims a free name for a download inside a folder. download_file_name cuts the
 * suggestion down to its last component, and visit_download_names walks that name and then "stem
 * (n).ext" for n from 1 up, stopping at the first candidate its callback accepts.
 * move_to_free_name_at accepts the candidate that rename_if_free_at claims, or stops on an error.
 * download_name_holding accepts the candidate that already is the given file. move_to_free_name
 * opens both directories and hands off to the _at form.
 */
#include "platform/posix/download_names.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/files.h"

namespace quenlark::platform {

std::string download_file_name(std::string_view suggested) {
  std::string name(suggested);
  // Only '/' counts as a separator: "a/b/c.txt" gives "c.txt", while "dir/" leaves an empty name,
  // which becomes "download".
  if (const auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (name.empty() || name == "." || name == "..") name = "download";
  return name;
}

namespace {

// The names a download suggested as `suggested` may take, in the order it tries them, while
// `visit` returns false; true once it returned true.
template <class Visit>
bool visit_download_names(std::string_view suggested, Visit visit) {
  const std::filesystem::path wanted = download_file_name(suggested);
  std::string candidate = wanted.string();
  // Runs max_numbered_download_names + 1 visits: the plain name first, then " (1)" through "
  // (9999)"; the name built after the last visit is never tried.
  for (int n = 1; n <= max_numbered_download_names + 1; ++n) {
    if (visit(candidate)) return true;
    // Uses std::filesystem's stem and extension, so "report.tar.gz" gives "report.tar (1).gz" and
    // ".bashrc" gives ".bashrc (1)".
    candidate = wanted.stem().string() + " (" + std::to_string(n) + ")" + wanted.extension().string();
  }
  return false;
}

}  // namespace

Result<std::string> move_to_free_name_at(int from, const std::string& name, int folder, std::string_view suggested) {
  std::string taken;
  std::string error;
  const bool ended = visit_download_names(suggested, [&](const std::string& candidate) {
    auto moved = rename_if_free_at(from, name.c_str(), folder, candidate.c_str());
    if (!moved) error = moved.error();
    else if (*moved) taken = candidate;
    // A taken name (moved holds false) moves on to the next candidate; an error or a done rename
    // ends the walk.
    return !moved || *moved;
  });
  // The walk ends false only when every candidate was taken without any error.
  if (!ended) return fail("every name for the download is taken");
  if (!error.empty()) return fail(error);
  return taken;
}

std::optional<std::string> download_name_holding(int folder, std::string_view suggested, const struct stat& file) {
  std::optional<std::string> found;
  visit_download_names(suggested, [&](const std::string& candidate) {
    struct stat status {};
    // AT_SYMLINK_NOFOLLOW makes a link under a candidate name compare as itself, not as its
    // target.
    if (::fstatat(folder, candidate.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && status.st_dev == file.st_dev &&
        status.st_ino == file.st_ino)
      found = candidate;
    return found.has_value();
  });
  return found;
}

Result<std::filesystem::path> move_to_free_name(const std::filesystem::path& file,
                                                const std::filesystem::path& folder,
                                                std::string_view suggested) {
  // A bare file name has no parent, so its entry is looked up in ".".
  const auto from_path = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  auto from = open_file(from_path, O_RDONLY | O_DIRECTORY);
  if (!from) return fail(from.error());
  auto into = open_file(folder, O_RDONLY | O_DIRECTORY);
  if (!into) return fail(into.error());
  auto taken = move_to_free_name_at(from->get(), file.filename().string(), into->get(), suggested);
  if (!taken) return fail(taken.error());
  return folder / *taken;
}

}  // namespace quenlark::platform
