// A download folder that more than one host writes into (one home on two machines, or a second
// session of the same user), and a file system that cannot rename without replacing: a start
// takes only the staging folders no running host writes, however many it leaves alone, and a
// file moved into place through a link is there once, whatever step a kill cut.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/files.h"
#include "fake/no_replace_refused.h"
#include "left_downloads_fixture.h"
#include "platform/posix/download_staging.h"
#include "platform/posix/left_downloads.h"

namespace quenlark::platform {
namespace {

// The staging folders in `folder`, in the order the system lists them.
std::vector<std::string> staging_names_listed(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (is_download_staging_name(entry.path().filename().string())) names.push_back(entry.path().filename().string());
  return names;
}

// How a child process ended: its exit code, or 128 and the signal that ended it.
int ended_as(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Another host writing into the download folder: a process that makes its staging folder and
// writes `partial` into it, then waits to be killed. Gives its id once its folder is made.
pid_t start_writing_host(const fs::path& downloads, const std::string& partial) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    auto staging = make_download_staging(downloads);
    if (!staging) ::_exit(1);
    auto file = open_file(staging->path / staged_download_name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file || !write_all(file->get(), partial)) ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char got = 0;
  const bool made = ::read(ready[0], &got, 1) == 1;
  ::close(ready[0]);
  if (!made) {
    ended_as(child);
    return -1;
  }
  return child;
}

TEST_F(LeftDownloads, AStartLeavesTheFolderOfAHostThatStillWritesAndTakesItOnceThatHostIsKilled) {
  fs::create_directories(downloads());
  const pid_t writer = start_writing_host(downloads(), "the bu");
  ASSERT_GT(writer, 0);
  // Beside it, one that a killed host left.
  stage({{"download", "left"}, {"lock", ""}});
  const auto writing = snapshot(downloads());
  ASSERT_EQ(staging_names_listed(downloads()).size(), 2u);

  settle_left_downloads(downloads());
  auto expected = writing;
  std::erase_if(expected, [](const auto& entry) { return entry.first.starts_with(staging_name); });
  EXPECT_EQ(snapshot(downloads()), expected);

  ASSERT_EQ(::kill(writer, SIGKILL), 0);
  ASSERT_EQ(ended_as(writer), 128 + SIGKILL);
  settle_left_downloads(downloads());
  EXPECT_EQ(snapshot(downloads()), (std::map<std::string, std::string>{}));
}

// Folders a start leaves alone, in each shape, ahead of a real leftover in the order the system
// lists them.
TEST_F(LeftDownloads, FoldersLeftAloneNeverStarveARealLeftover) {
  fs::create_directories(downloads());
  const int left_alone = 200;
  std::vector<DownloadStaging> writers;  // held for the whole test, as a running host holds them
  for (int i = 0; i < left_alone; ++i) {
    char suffix[7];
    std::snprintf(suffix, sizeof suffix, "u%05d", i);
    const fs::path folder = downloads() / (std::string(download_staging_prefix) + suffix);
    switch (i % 3) {
      case 0:
        stage({{"download", "partial"}}, folder);
        tree_.fifo(fs::relative(folder / "stray", tree_.root()));
        break;
      case 1:
        stage({{"download", "partial"}, {"inner/file", "x"}}, folder);
        break;
      default: {
        auto writer = make_download_staging(downloads());
        ASSERT_TRUE(writer && writer->lock) << (writer ? "no lock" : writer.error());
        tree_.file(fs::relative(writer->path / staged_download_name, tree_.root()), "partial");
        writers.push_back(std::move(*writer));
      }
    }
  }
  const auto before = snapshot(downloads());
  // The real leftover behind more folders left alone than a start settles.
  std::optional<std::string> real;
  for (int attempt = 0; attempt < 1000 && !real; ++attempt) {
    char suffix[7];
    std::snprintf(suffix, sizeof suffix, "r%05d", attempt);
    const std::string name = std::string(download_staging_prefix) + suffix;
    stage({{"download", "the bu"}}, downloads() / name);
    const auto listed = staging_names_listed(downloads());
    if (std::find(listed.begin(), listed.end(), name) - listed.begin() >= 2 * max_left_downloads_per_start)
      real = name;
    else fs::remove_all(downloads() / name);
  }
  ASSERT_TRUE(real) << "the system never listed a new folder behind the others";

  settle_left_downloads(downloads());
  EXPECT_EQ(snapshot(downloads()), before);
}

// The move's fallback where the system cannot rename without replacing, killed between its link
// and its removal of the staged name: at the download's own move, and again at the next start's.
TEST_F(LeftDownloads, AFileMovedByLinkingIsThereOnceAfterAKillBetweenTheLinkAndTheUnlink) {
  struct Case {
    const char* name;
    const char* taken;  // already in the folder
    int settles_killed;
    std::map<std::string, std::string> after;
  };
  const std::vector<Case> cases = {
      {"killed as the download is moved", nullptr, 0, {{"report.json", bundle}}},
      {"its name taken by a file of mine", "report.json", 0, {{"report.json", "mine"}, {"report (1).json", bundle}}},
      {"and killed again as the next start moves it", nullptr, 1, {{"report.json", bundle}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloads());
    fs::create_directories(downloads());
    if (c.taken) tree_.file(fs::path("Downloads") / c.taken, "mine");
    const pid_t download = ::fork();
    if (download == 0) {
      auto staging = make_download_staging(downloads());
      if (!staging) ::_exit(1);
      tree_.file(fs::relative(staging->path / staged_download_name, tree_.root()), bundle);
      if (!fake::refuse_renames_without_replacing(true)) ::_exit(2);
      (void)place_staged_download(staging->path, "report.json");
      ::_exit(0);
    }
    const int ended = ended_as(download);
    if (ended == 2) GTEST_SKIP() << "this machine filters no system calls";
    ASSERT_EQ(ended, 128 + SIGSYS);
    // Killed where the test means: the file under its new name and its staged one.
    const auto staged = staging_names_listed(downloads());
    ASSERT_EQ(staged.size(), 1u);
    struct stat placed {}, still_staged {};
    const std::string placed_name = c.taken ? "report (1).json" : "report.json";
    ASSERT_EQ(::stat((downloads() / placed_name).c_str(), &placed), 0);
    ASSERT_EQ(::stat((downloads() / staged[0] / staged_download_name).c_str(), &still_staged), 0);
    ASSERT_EQ(placed.st_ino, still_staged.st_ino);

    for (int kill = 0; kill < c.settles_killed; ++kill) {
      const pid_t start = ::fork();
      if (start == 0) {
        if (!fake::refuse_renames_without_replacing(true)) ::_exit(2);
        settle_left_downloads(downloads());
        ::_exit(0);
      }
      ASSERT_EQ(ended_as(start), 128 + SIGSYS);
    }
    settle_left_downloads(downloads());
    EXPECT_EQ(snapshot(downloads()), c.after);
  }
}

}  // namespace
}  // namespace quenlark::platform
