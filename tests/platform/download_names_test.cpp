// A finished download comes out under the last part of its suggested name, or the next free
// numbered one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/files.h"
#include "platform/posix/download_names.h"

namespace quenlark::platform {
namespace {

// A complete download comes out under the last part of its suggested name, or the next numbered
// one while that is taken, by a file, a folder or a link, whichever way the link points; nothing
// is written through a link, so nothing outside the folder changes.
TEST(DownloadPlacement, KeepsOnlyTheNameAndTakesNoNameThatIsThere) {
  namespace fs = std::filesystem;
  const auto root = fs::temp_directory_path() / ("quenlark-download-names-" + std::to_string(getpid()));
  fs::remove_all(root);
  const auto folder = root / "downloads";
  const auto outside = root / "outside";
  fs::create_directories(folder);
  fs::create_directories(outside / "folder");
  std::ofstream(outside / "file.json") << "kept";
  std::ofstream(folder / "bundle.json") << "{}";
  fs::create_directory(folder / "folder.json");
  fs::create_symlink(outside / "nowhere.json", folder / "dangling.json");
  fs::create_symlink(outside / "file.json", folder / "to-file.json");
  fs::create_symlink(outside / "folder", folder / "to-folder.json");
  fs::create_symlink(outside / "nowhere (1).json", folder / "twice.json");
  fs::create_symlink(outside / "nowhere (2).json", folder / "twice (1).json");
  struct Case {
    const char* suggested;
    const char* expected;
  } cases[] = {
      {"report.json", "report.json"},
      {"../../etc/passwd", "passwd"},
      {"bundle.json", "bundle (1).json"},
      {"folder.json", "folder (1).json"},
      {"dangling.json", "dangling (1).json"},
      {"to-file.json", "to-file (1).json"},
      {"to-folder.json", "to-folder (1).json"},
      {"twice.json", "twice (2).json"},
      {"..", "download"},
      {"", "download (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suggested);
    const auto staged = root / "staged";
    std::ofstream(staged) << "the bundle";
    const auto placed = move_to_free_name(staged, folder, c.suggested);
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, folder / c.expected);
    EXPECT_FALSE(fs::is_symlink(*placed));
    EXPECT_EQ(read_file(*placed).value_or(""), "the bundle");
    EXPECT_FALSE(fs::exists(staged));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "nowhere.json")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "nowhere (1).json")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "nowhere (2).json")));
  EXPECT_EQ(read_file(outside / "file.json").value_or(""), "kept");
  EXPECT_TRUE(fs::is_empty(outside / "folder"));
  EXPECT_TRUE(fs::is_symlink(folder / "dangling.json"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace quenlark::platform
