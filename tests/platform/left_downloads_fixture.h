#pragma once

// A download folder in a tree of its own, for the tests of what a start makes of the staging
// folders that downloads left in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/files.h"
#include "fake/temporary_tree.h"
#include "platform/posix/download_staging.h"

namespace quenlark::platform {

namespace fs = std::filesystem;

inline constexpr const char* bundle = "the bundle";  // ten bytes
inline const std::string staging_name = std::string(download_staging_prefix) + "a1B2c3";

inline std::string mark_of(const std::string& name, std::uint64_t length) { return download_mark_text({name, length}); }

// Every entry under `root` by its relative path: a file's content, "<dir>", "<link> target"
// or "<other>"; links are not followed.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  if (!fs::exists(fs::symlink_status(root, error))) return entries;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const auto relative = fs::relative(it->path(), root).string();
    const auto status = fs::symlink_status(it->path());
    if (fs::is_symlink(status)) entries[relative] = "<link> " + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(status)) entries[relative] = "<dir>";
    else if (fs::is_regular_file(status)) entries[relative] = read_file(it->path()).value_or("<unreadable>");
    else entries[relative] = "<other>";
  }
  return entries;
}

class LeftDownloads : public ::testing::Test {
 public:
  fs::path downloads() const { return tree_ / "Downloads"; }
  fs::path outside() const { return tree_ / "outside"; }
  fs::path staging() const { return downloads() / staging_name; }
  // A staging folder as the engine and the placement leave it: private, with these files.
  void stage(const std::map<std::string, std::string>& files, const fs::path& folder = {}) const {
    const fs::path where = folder.empty() ? staging() : folder;
    fs::create_directories(where);
    fs::permissions(where, fs::perms::owner_all);
    for (const auto& [name, content] : files) tree_.file(fs::relative(where / name, tree_.root()), content);
  }

  fake::TemporaryTree tree_;
};

}  // namespace quenlark::platform
