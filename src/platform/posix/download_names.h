#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quenlark::platform {

// How many numbered names a download tries after its own, " (1)" on.
inline constexpr int max_numbered_download_names = 9999;

// The last component of a name a page or a server suggests; "download" when nothing usable is left.
std::string download_file_name(std::string_view suggested);

// Moves `file` into `folder` under download_file_name(suggested), or "name (n).ext" while that is
// taken: by a file, a folder or a link, dangling or not; nothing is written through a link. Gives
// the name it took.
Result<std::filesystem::path> move_to_free_name(const std::filesystem::path& file,
                                                const std::filesystem::path& folder,
                                                std::string_view suggested);

// The same for the entry `name` of the open directory `from`, into the open directory `folder`;
// gives the name it took there.
Result<std::string> move_to_free_name_at(int from, const std::string& name, int folder, std::string_view suggested);

// The name of the open directory `folder`, among those the move above tries for `suggested`,
// that already holds `file` (the same device and inode); nothing when none does.
std::optional<std::string> download_name_holding(int folder, std::string_view suggested, const struct stat& file);

}  // namespace quenlark::platform
