// What a start makes of the staging folders that killed downloads left in the download folder:
// a marked complete file goes into place as a finished download would; anything else of ours
// goes; anything that is not ours, or not in the shape we leave, stays as it is.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/files.h"
#include "left_downloads_fixture.h"
#include "platform/posix/download_staging.h"
#include "platform/posix/left_downloads.h"

namespace quenlark::platform {
namespace {

struct Case {
  const char* name;
  std::function<void(const LeftDownloads&)> leave;
  // What the download folder holds afterwards; null: just what it held before.
  std::optional<std::map<std::string, std::string>> after;
};

TEST_F(LeftDownloads, AStartPlacesWhatWasCompleteAndRemovesWhatWasNot) {
  using Files = std::map<std::string, std::string>;
  const std::string good_mark = mark_of("report.json", 10);
  const std::string padded_to_bound =
      good_mark.substr(0, good_mark.size() - 1) + std::string(max_download_mark_bytes - good_mark.size(), ' ') + "}";
  const Files nothing;
  const Files placed{{"report.json", bundle}};
  const std::vector<Case> cases = {
      // Killed at each step of a placement, and of an earlier start's repair.
      {"killed while the engine wrote: its partial file, no mark",
       [](const LeftDownloads& t) { t.stage({{"download", "the bu"}}); }, nothing},
      {"killed while the engine wrote under a name of its own",
       [](const LeftDownloads& t) { t.stage({{"download.wkdownload", "the bu"}}); }, nothing},
      {"killed before the engine opened its file", [](const LeftDownloads& t) { t.stage({}); }, nothing},
      {"killed after the file was complete but before its mark",
       [](const LeftDownloads& t) { t.stage({{"download", bundle}}); }, nothing},
      {"killed after the mark, before the move",
       [&](const LeftDownloads& t) { t.stage({{"download", bundle}, {"complete", good_mark}}); }, placed},
      {"killed with the partial file's lock still there",
       [](const LeftDownloads& t) { t.stage({{"download", "the bu"}, {"lock", ""}}); }, nothing},
      {"killed after the mark, its lock still there",
       [&](const LeftDownloads& t) { t.stage({{"download", bundle}, {"complete", good_mark}, {"lock", ""}}); }, placed},
      // Where the system cannot rename without replacing, the move links, then drops the old name.
      {"killed between the link into place and the removal of the staged name",
       [&](const LeftDownloads& t) {
         t.stage({{"download", bundle}, {"complete", good_mark}});
         fs::create_hard_link(t.staging() / "download", t.downloads() / "report.json");
       },
       placed},
      {"killed there when the link took the next free name",
       [&](const LeftDownloads& t) {
         t.tree_.file("Downloads/report.json", "mine");
         t.stage({{"download", bundle}, {"complete", good_mark}});
         fs::create_hard_link(t.staging() / "download", t.downloads() / "report (1).json");
       },
       Files{{"report.json", "mine"}, {"report (1).json", bundle}}},
      {"a marked file with a second link outside the folder (a backup's)",
       [&](const LeftDownloads& t) {
         t.stage({{"download", bundle}, {"complete", good_mark}});
         fs::create_hard_link(t.staging() / "download", t.outside() / "backup");
       },
       placed},
      {"killed after the move, before the mark went",
       [&](const LeftDownloads& t) {
         t.stage({{"complete", good_mark}});
         t.tree_.file("Downloads/report.json", bundle);
       },
       placed},
      {"killed while the rest went: the mark and a stray file",
       [&](const LeftDownloads& t) { t.stage({{"download.wkdownload", ""}, {"complete", good_mark}}); }, nothing},
      {"a mark at its size bound",
       [&](const LeftDownloads& t) { t.stage({{"download", bundle}, {"complete", padded_to_bound}}); }, placed},
      {"a mark of a file named like the staging's own entries",
       [](const LeftDownloads& t) { t.stage({{"download", bundle}, {"complete", mark_of("complete", 10)}}); },
       Files{{"complete", bundle}}},
      // The free name, as a finished download takes it.
      {"its name taken by a file",
       [&](const LeftDownloads& t) {
         t.tree_.file("Downloads/report.json", "mine");
         t.stage({{"download", bundle}, {"complete", good_mark}});
       },
       Files{{"report.json", "mine"}, {"report (1).json", bundle}}},
      {"its name taken by a dangling link out of the folder",
       [&](const LeftDownloads& t) {
         t.tree_.link("Downloads/report.json", t.outside() / "written-through.json");
         t.stage({{"download", bundle}, {"complete", good_mark}});
       },
       Files{{"report.json", "<link>"}, {"report (1).json", bundle}}},
      // A mark that a power loss tore, in each shape: no mark at all.
      {"a mark of zeros",
       [&](const LeftDownloads& t) {
         t.stage({{"download", bundle}, {"complete", std::string(good_mark.size(), '\0')}});
       },
       nothing},
      {"a mark of garbage",
       [](const LeftDownloads& t) { t.stage({{"download", bundle}, {"complete", "\x91\xff{\"le\x07ngth\":"}}); },
       nothing},
      {"a mark cut short",
       [&](const LeftDownloads& t) {
         t.stage({{"download", bundle}, {"complete", good_mark.substr(0, good_mark.size() / 2)}});
       },
       nothing},
      {"an empty mark", [](const LeftDownloads& t) { t.stage({{"download", bundle}, {"complete", ""}}); }, nothing},
      {"a mark past its size bound",
       [&](const LeftDownloads& t) { t.stage({{"download", bundle}, {"complete", padded_to_bound + " "}}); }, nothing},
      {"a mark with a key too many",
       [](const LeftDownloads& t) {
         t.stage({{"download", bundle}, {"complete", R"({"extra":1,"length":10,"name":"report.json"})"}});
       },
       nothing},
      {"a mark with a negative length",
       [](const LeftDownloads& t) {
         t.stage({{"download", bundle}, {"complete", R"({"length":-10,"name":"report.json"})"}});
       },
       nothing},
      {"a mark with a name twice",
       [](const LeftDownloads& t) {
         t.stage({{"download", bundle}, {"complete", R"({"length":10,"name":"a.json","name":"report.json"})"}});
       },
       nothing},
      // A file that is not as long as its mark says.
      {"a file cut short", [&](const LeftDownloads& t) { t.stage({{"download", "the bun"}, {"complete", good_mark}}); },
       nothing},
      {"a file longer than marked",
       [&](const LeftDownloads& t) { t.stage({{"download", "the bundle!"}, {"complete", good_mark}}); }, nothing},
      {"a file of zeros cut short",
       [&](const LeftDownloads& t) { t.stage({{"download", std::string(4, '\0')}, {"complete", good_mark}}); },
       nothing},
      // A mark that names a place outside the folder places nothing.
      {"a mark naming a parent's file",
       [](const LeftDownloads& t) { t.stage({{"download", bundle}, {"complete", mark_of("../escape.json", 10)}}); },
       nothing},
      {"a mark naming a path",
       [](const LeftDownloads& t) { t.stage({{"download", bundle}, {"complete", mark_of("a/escape.json", 10)}}); },
       nothing},
      {"a mark naming the folder itself",
       [](const LeftDownloads& t) { t.stage({{"download", bundle}, {"complete", mark_of("..", 10)}}); }, nothing},
      {"a mark naming nothing",
       [](const LeftDownloads& t) { t.stage({{"download", bundle}, {"complete", mark_of("", 10)}}); }, nothing},
      {"a mark naming a name too long for a folder",
       [](const LeftDownloads& t) {
         t.stage({{"download", bundle}, {"complete", mark_of(std::string(256, 'x'), 10)}});
       },
       nothing},
      // Not ours, or not in the shape we leave: left as it is.
      {"a link of the staging name to a marked download outside",
       [&](const LeftDownloads& t) {
         t.stage({{"download", bundle}, {"complete", good_mark}}, t.outside() / "staged");
         fs::create_directories(t.downloads());
         fs::create_directory_symlink(t.outside() / "staged", t.staging());
       },
       std::nullopt},
      {"a staging folder whose mark is a link",
       [&](const LeftDownloads& t) {
         t.tree_.file("outside/mark", good_mark);
         t.stage({{"download", bundle}});
         fs::create_symlink(t.outside() / "mark", t.staging() / "complete");
       },
       std::nullopt},
      {"a staging folder whose file is a link to one of the marked length",
       [&](const LeftDownloads& t) {
         t.tree_.file("outside/kept.json", bundle);
         t.stage({{"complete", good_mark}});
         fs::create_symlink(t.outside() / "kept.json", t.staging() / "download");
       },
       std::nullopt},
      {"a staging folder whose mark is a FIFO",
       [](const LeftDownloads& t) {
         t.stage({{"download", bundle}});
         t.tree_.fifo(fs::relative(t.staging() / "complete", t.tree_.root()));
       },
       std::nullopt},
      {"a staging folder holding a folder",
       [&](const LeftDownloads& t) {
         t.stage({{"download", bundle}, {"complete", good_mark}, {"inner/file", "x"}});
       },
       std::nullopt},
      {"a staging folder with more files than a download leaves",
       [](const LeftDownloads& t) {
         Files many;
         for (int i = 0; i <= max_entries_in_left_download; ++i) many["part" + std::to_string(i)] = "x";
         t.stage(many);
       },
       std::nullopt},
      {"a FIFO of the staging name", [](const LeftDownloads& t) { t.tree_.fifo(fs::relative(t.staging(), t.tree_.root())); },
       std::nullopt},
      {"a file of the staging name", [](const LeftDownloads& t) { t.tree_.file("Downloads/" + staging_name, "x"); },
       std::nullopt},
      {"folders of other names",
       [](const LeftDownloads& t) {
         for (const char* name : {".quenlark-download-a1B2c", ".quenlark-download-a1B2c3d", "quenlark-download-a1B2c3",
                                  ".quenlark-download-a1-2c3", ".quenlark-downloads-a1B2c3", ".quenlark-download-"})
           t.stage({{"download", bundle}}, t.downloads() / name);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloads());
    fs::remove_all(outside());
    fs::create_directories(downloads());
    fs::create_directories(outside());
    c.leave(*this);
    const auto outside_before = snapshot(outside());
    const auto before = snapshot(downloads());
    settle_left_downloads(downloads());
    auto expected = c.after.value_or(before);
    // A link's target is the test's own: compare what it holds with what it was.
    for (auto& [name, value] : expected)
      if (value.starts_with("<link>") && before.count(name)) value = before.at(name);
    EXPECT_EQ(snapshot(downloads()), expected);
    EXPECT_EQ(snapshot(outside()), outside_before);
  }
}

// A folder or file of the staging name that belongs to another user is not ours to touch.
TEST_F(LeftDownloads, AnotherUsersStagingFolderIsLeftAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  const uid_t other = 65534;
  struct Owned {
    const char* name;
    bool folder_is_theirs;
  };
  for (const Owned c : {Owned{"their folder", true}, Owned{"their file in our folder", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloads());
    stage({{"download", bundle}, {"complete", mark_of("report.json", 10)}});
    const auto target = c.folder_is_theirs ? staging() : staging() / "download";
    ASSERT_EQ(::chown(target.c_str(), other, other), 0);
    const auto before = snapshot(downloads());
    settle_left_downloads(downloads());
    EXPECT_EQ(snapshot(downloads()), before);
  }
}

// One start settles a bounded number of folders; the next start goes on with the rest.
TEST_F(LeftDownloads, AStartSettlesABoundedNumberAndTheNextTheRest) {
  const int count = max_left_downloads_per_start + 6;
  for (int i = 0; i < count; ++i) {
    char suffix[7];
    std::snprintf(suffix, sizeof suffix, "n%05d", i);
    stage({{"download", "partial"}}, downloads() / (std::string(download_staging_prefix) + suffix));
  }
  tree_.file("Downloads/mine.txt", "kept");
  settle_left_downloads(downloads());
  EXPECT_EQ(snapshot(downloads()).size(), 6u * 2 + 1);
  settle_left_downloads(downloads());
  EXPECT_EQ(snapshot(downloads()), (std::map<std::string, std::string>{{"mine.txt", "kept"}}));
}

// A download folder that is not there stays so; one that is a link (a person's Downloads on
// another disk) is settled where it points, as downloads land there.
TEST_F(LeftDownloads, TheDownloadFolderMayBeMissingOrALink) {
  settle_left_downloads(downloads());
  EXPECT_FALSE(fs::exists(fs::symlink_status(downloads())));

  stage({{"download", bundle}, {"complete", mark_of("report.json", 10)}}, outside() / "disk" / staging_name);
  fs::create_directory_symlink(outside() / "disk", downloads());
  settle_left_downloads(downloads());
  EXPECT_EQ(snapshot(outside() / "disk"), (std::map<std::string, std::string>{{"report.json", bundle}}));
}

// The placement of a finished download leaves the mark behind the file it moved, so that a kill
// at any point leaves either a placed file or a marked one, never a complete file unmarked.
TEST_F(LeftDownloads, APlacedDownloadIsMarkedBeforeItMoves) {
  struct Placement {
    const char* suggested;
    const char* taken;  // already in the folder
    const char* placed;
  };
  for (const Placement& c : {Placement{"report.json", nullptr, "report.json"},
                             Placement{"../../report.json", nullptr, "report.json"},
                             Placement{"report.json", "report.json", "report (1).json"}}) {
    SCOPED_TRACE(c.suggested);
    fs::remove_all(downloads());
    fs::create_directories(downloads());
    if (c.taken) tree_.file(fs::path("Downloads") / c.taken, "mine");
    auto made = make_download_staging(downloads());
    ASSERT_TRUE(made) << made.error();
    const fs::path staged = made->path;
    EXPECT_TRUE(made->lock.has_value());
    EXPECT_TRUE(is_download_staging_name(staged.filename().string())) << staged;
    EXPECT_EQ(fs::status(staged).permissions() & fs::perms::all, fs::perms::owner_all);
    tree_.file(fs::relative(staged / staged_download_name, tree_.root()), bundle);
    auto placed = place_staged_download(staged, c.suggested);
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, downloads() / c.placed);
    EXPECT_EQ(read_file(*placed).value_or(""), bundle);
    const auto mark = read_download_mark(read_file(staged / download_mark_name).value_or(""));
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->name, "report.json");
    EXPECT_EQ(mark->length, 10u);
    EXPECT_FALSE(fs::exists(staged / staged_download_name));
    remove_download_staging(std::move(*made));
    EXPECT_FALSE(fs::exists(staged));
  }
}

// On a full disk the mark cannot be written, and the finished file still goes into place.
TEST_F(LeftDownloads, OnAFullDiskTheFinishedFileStillGoesIntoPlace) {
  fs::create_directories(downloads());
  if (::mount("tmpfs", downloads().c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "this machine lets the test mount no small file system";
  auto staged = make_download_staging(downloads());
  ASSERT_TRUE(staged) << staged.error();
  tree_.file(fs::relative(staged->path / staged_download_name, tree_.root()), bundle);
  // Fill what is left of the disk.
  {
    auto filler = open_file(downloads() / "filler", O_WRONLY | O_CREAT);
    ASSERT_TRUE(filler);
    const std::string block(4096, 'f');
    while (write_all(filler->get(), block)) {
    }
  }
  auto placed = place_staged_download(staged->path, "report.json");
  EXPECT_TRUE(placed) << placed.error();
  EXPECT_EQ(read_file(downloads() / "report.json").value_or(""), bundle);
  remove_download_staging(std::move(*staged));
  ::umount2(downloads().c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace quenlark::platform
