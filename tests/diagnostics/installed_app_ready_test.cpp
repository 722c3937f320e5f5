/*
 * Checks the pieces an installed-app smoke run relies on: how identifiers are quoted in messages,
 * the exact bytes of the readiness record, how that record is created on disk, which readiness and
 * stop paths are refused, and when a stop counts as requested. Each filesystem test gets a fresh
 * ProofHost. Its own temporary directory lets the test count entries afterwards and show that no
 * stray file was left. Written files are compared against installed_app_ready_text, so the
 * record's format is pinned in one place.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "diagnostics/installed_app_ready.h"
#include "diagnostics/quoted_identifier.h"
#include "proof_fixture.h"

namespace quenlark {
namespace {

using testing::ProofHost;
using testing::read_text;
using testing::write_text;

TEST(QuotedIdentifier, EscapesWhatWouldNotReadBack) {
  const struct {
    std::string_view identifier;
    std::string_view quoted;
  } cases[] = {
      {"desktop_ready", R"("desktop_ready")"},
      {"", R"("")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"tab\tcr\rlf\n", R"("tab\tcr\rlf\n")"},
      {std::string_view("nul\0end", 7), R"("nul\0end")"},
      {"bell\x07 del\x7f", R"("bell\u{7} del\u{7f}")"},
      {"caf\xc3\xa9 \xe2\x9c\x93 it's", "\"caf\xc3\xa9 \xe2\x9c\x93 it's\""},
      {"zero\xe2\x80\x8bwidth nbsp\xc2\xa0", R"("zero\u{200b}width nbsp\u{a0}")"},
      {"line\xe2\x80\xa8sep private\xee\x80\x80", R"("line\u{2028}sep private\u{e000}")"},
      {"broken\xff\xc3", R"("broken\xff\xc3")"},
  };
  // The quoted form is streamed as the failure message, so a mismatch shows which row failed.
  for (const auto& row : cases) EXPECT_EQ(quote_identifier(row.identifier), row.quoted) << row.quoted;
}

TEST(InstalledAppReady, TheRecordIsCompactWithItsKeysInByteOrder) {
  // No spaces appear, and the keys run contract, host_pid, status, url, which is byte order; the
  // URL's query and fragment are copied unchanged.
  EXPECT_EQ(installed_app_ready_text(4242, "http://127.0.0.1:5123/?agent=fabrin#top"),
            R"({"contract":"quenlark.installed-app-ready.v1","host_pid":4242,"status":"ready",)"
            R"("url":"http://127.0.0.1:5123/?agent=fabrin#top"})");
}

TEST(InstalledAppReady, CreatesTheRecordForItsOwnerOnlyAndNeverOverwrites) {
  ProofHost host;
  const auto path = host.directory / "ready.json";
  // write_installed_app_ready takes no pid, so the record must carry the current process id that
  // ProofHost captured.
  ASSERT_TRUE(write_installed_app_ready(path, "http://127.0.0.1:5123/?token=secret"));
  EXPECT_EQ(read_text(path), installed_app_ready_text(host.pid, "http://127.0.0.1:5123/?token=secret"));
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // Only the permission bits are compared: 0600 is read and write for the owner and nothing for
  // group or others.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // A second write to an existing record must fail with an error mentioning "exists" and leave the
  // first record's bytes in place.
  const Status again = write_installed_app_ready(path, "http://127.0.0.1:1/");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("exists"), std::string::npos) << again.error();
  EXPECT_EQ(read_text(path), installed_app_ready_text(host.pid, "http://127.0.0.1:5123/?token=secret"));

  // Anything at the path counts, a dangling link too; and nothing is left beside it.
  const auto link = host.directory.link("dangling.json", host.directory / "nowhere.json");
  EXPECT_FALSE(write_installed_app_ready(link, "http://127.0.0.1:1/"));
  // Following the link would have created nowhere.json, so its absence shows the link was not
  // followed.
  EXPECT_FALSE(std::filesystem::exists(host.directory / "nowhere.json"));
  // ready.json and dangling.json are the only entries, so the refused write left no temporary
  // file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(host.directory.root()), {}), 2);
}

TEST(InstalledAppReady, NamesUpToTheLongestAFileMayHaveAreCreated) {
  ProofHost host;
  for (const std::size_t length : {240u, 255u}) {
    // length - 5 leaves room for ".json", giving names of exactly 240 and 255 bytes, the latter
    // being the per-name limit on common Linux filesystems.
    const auto path = host.directory / (std::string(length - 5, 'r') + ".json");
    ASSERT_TRUE(write_installed_app_ready(path, "http://127.0.0.1:5123/")) << length;
    EXPECT_EQ(read_text(path), installed_app_ready_text(host.pid, "http://127.0.0.1:5123/")) << length;
  }
  // Two lengths, two entries: each write leaves nothing beside its record.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(host.directory.root()), {}), 2);
}

// Both checks apply the same rules and differ only in saying readiness or stop. An empty path
// counts as not absolute, and "/" fails for having no parent.
TEST(InstalledAppReady, PathsThatCannotBeUsed) {
  ProofHost host;
  const auto missing = (host.directory / "missing" / "file").string();
  const struct {
    std::string value;
    std::string ready_error;
    std::string stop_error;
  } cases[] = {
      {"", "the installed-app smoke readiness path must be absolute", "the installed-app smoke stop path must be absolute"},
      {"ready.json", "the installed-app smoke readiness path must be absolute",
       "the installed-app smoke stop path must be absolute"},
      {"/", "the installed-app smoke readiness path has no parent", "the installed-app smoke stop path has no parent"},
      {missing, "the installed-app smoke readiness directory does not exist",
       "the installed-app smoke stop directory does not exist"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(check_install_smoke_ready_path(row.value).error(), row.ready_error) << row.value;
    EXPECT_EQ(check_install_smoke_stop_path(row.value).error(), row.stop_error) << row.value;
  }
  // A stop path needs only its directory to exist; the file itself may be absent.
  EXPECT_TRUE(check_install_smoke_stop_path((host.directory / "stop").string()));
}

TEST(InstalledAppReady, OnlyARegularFileAsksTheHostToStop) {
  ProofHost host;
  const auto stop = host.directory / "stop";
  EXPECT_FALSE(install_smoke_stop_requested(stop));
  // A directory at the stop path does not count as a request.
  host.directory.directory("stop");
  EXPECT_FALSE(install_smoke_stop_requested(stop));
  std::filesystem::remove(stop);
  // The link is made while its target is absent, so it dangles and counts as no request.
  const auto link = host.directory.link("stop-link", host.directory / "stop");
  EXPECT_FALSE(install_smoke_stop_requested(link));
  write_text(stop, "");
  EXPECT_TRUE(install_smoke_stop_requested(stop));
  // Once a regular file exists, a link to it counts too, so the check looks at what the path
  // resolves to.
  EXPECT_TRUE(install_smoke_stop_requested(link));
}

}  // namespace
}  // namespace quenlark
