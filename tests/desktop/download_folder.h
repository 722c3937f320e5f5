#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "core/files.h"

namespace quenlark::test {

// What a download folder holds: each file's content, "<dir>" for a folder, by the path below the
// folder ("name/inner" for what a folder holds). Links are not followed.
inline std::map<std::string, std::string> download_folder(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error))
    entries[fs::relative(it->path(), folder).string()] =
        fs::is_directory(fs::symlink_status(it->path())) ? "<dir>" : read_file(it->path()).value_or("?");
  return entries;
}

}  // namespace quenlark::test
