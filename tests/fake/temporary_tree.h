/*
 * Gives a test a fresh directory under the system temporary directory, named with a random hex
 * suffix, and removes it with everything in it when the object ends. Its helpers make files,
 * directories, symbolic links and FIFOs at paths relative to that root, creating parent
 * directories first.
 */
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/random.h"

namespace quenlark::fake {

// A directory of its own under the system's temporary directory, removed with everything in it.
class TemporaryTree {
 public:
  TemporaryTree()
      : root_(std::filesystem::temp_directory_path() / ("quenlark-test-" + random_hex(16))) {
    std::filesystem::create_directories(root_);
  }
  ~TemporaryTree() {
    // The error_code form of remove_all reports a failure instead of throwing, which a destructor
    // must not do.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // Without copies, no two objects can remove the same directory.
  TemporaryTree(const TemporaryTree&) = delete;
  TemporaryTree& operator=(const TemporaryTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return root_ / relative; }

  // Writes a file, making its directories first.
  std::filesystem::path file(const std::filesystem::path& relative, std::string_view content) const {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path directory(const std::filesystem::path& relative) const {
    std::filesystem::create_directories(root_ / relative);
    return root_ / relative;
  }

  std::filesystem::path link(const std::filesystem::path& relative, const std::filesystem::path& target) const {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    // The target is stored as given, so it need not exist, and a relative target resolves from the
    // link's own directory.
    std::filesystem::create_symlink(target, path);
    return path;
  }

  std::filesystem::path fifo(const std::filesystem::path& relative) const {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    ::mkfifo(path.c_str(), 0600);
    return path;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace quenlark::fake
