#include "platform/posix/download_names.h"

#include <fcntl.h>

#include "core/files.h"

namespace quenlark::platform {

std::string download_file_name(std::string_view suggested) {
  std::string name(suggested);
  if (const auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (name.empty() || name == "." || name == "..") name = "download";
  return name;
}

Result<std::string> move_to_free_name_at(int from, const std::string& name, int folder, std::string_view suggested) {
  const std::filesystem::path wanted = download_file_name(suggested);
  std::string candidate = wanted.string();
  for (int n = 1; n <= max_numbered_download_names + 1; ++n) {
    auto moved = rename_if_free_at(from, name.c_str(), folder, candidate.c_str());
    if (!moved) return fail(moved.error());
    if (*moved) return candidate;
    candidate = wanted.stem().string() + " (" + std::to_string(n) + ")" + wanted.extension().string();
  }
  return fail("every name for the download is taken");
}

Result<std::filesystem::path> move_to_free_name(const std::filesystem::path& file,
                                                const std::filesystem::path& folder,
                                                std::string_view suggested) {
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
