// The program itself, killed outright while a page's download is under way and while a finished
// export is being moved into place: the next start leaves nothing hidden in the download folder,
// and the export that was complete is there under its own name.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "core/files.h"
#include "download_folder.h"
#include "host_program.h"

namespace quenlark::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool hides_something(const std::map<std::string, std::string>& entries) {
  for (const auto& [name, content] : entries)
    if (name.starts_with(".")) return true;
  return false;
}

// A hidden folder holding a file of which the engine has written something.
bool partial_file_in(const std::map<std::string, std::string>& entries) {
  for (const auto& [name, content] : entries)
    if (name.starts_with(".") && name.find('/') != std::string::npos && !content.empty() && content != "<dir>")
      return true;
  return false;
}

// Page script: the page downloads `contents` under `name` (both script expressions) from its own
// server, which the workspace may reach, as a form posted into a frame; with `hold`, the server
// sends the contents and then holds the download open.
std::string download_from_page(const std::string& name, const std::string& contents, bool hold) {
  return "const frame = document.createElement('iframe'); frame.name = 'download-frame'; document.body.append(frame);"
         "const form = document.createElement('form');"
         "form.method = 'post'; form.enctype = 'multipart/form-data'; form.action = '/download';"
         "form.target = 'download-frame';"
         "const fields = { name: " + name + ", contents: JSON.stringify(" + contents + ")" + (hold ? ", hold: '1'" : "") +
         " };"
         "for (const [key, value] of Object.entries(fields)) {"
         "  const input = document.createElement('input');"
         "  input.type = 'hidden'; input.name = key; input.value = value; form.append(input);"
         "}"
         "document.body.append(form); form.submit(); return null;";
}

// The workspace page of a later start has done its work: the host is up, its windows shown.
bool later_start_is_up(HostProgram& program, int launch) {
  return program
      .wait_for_report("done", "", hang_limit, [launch](const PageReport& report) { return report.launch == launch; })
      .has_value();
}

TEST(KilledDownloads, WhatAKilledDownloadLeftIsGoneAfterTheNextStart) {
  // The workspace page starts a download that never ends; the second start's page does nothing.
  const std::string start_download = download_from_page("'endless.bin'", "'p'.repeat(65536)", true);
  HostProgram program(json::array({{{"page", json::array({{{"script", start_download}}})}}, json::object()}));
  const fs::path downloads = program.home() / "Downloads";
  const pid_t host = program.start();
  ASSERT_TRUE(program.wait_until([&] { return partial_file_in(download_folder(downloads)); }))
      << program.record_text();
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  ASSERT_TRUE(program.wait_for_exit(host));
  ASSERT_TRUE(hides_something(download_folder(downloads))) << "the kill left nothing to settle";

  program.start();
  ASSERT_TRUE(later_start_is_up(program, 1)) << program.record_text();
  EXPECT_EQ(download_folder(downloads), (std::map<std::string, std::string>{}));
}

// The export's file is complete and about to be moved out of its hidden folder when the host is
// killed; the next start, or the one after it when that is killed at the same step, moves it.
TEST(KilledDownloads, AnExportKilledAsItIsMovedIntoPlaceIsThereUnderItsNameAfterTheNextStart) {
  // The export, first handed to the test through the page's report, then saved as a download.
  const std::string export_bundle =
      "return window.__QUENLARK_INTERNALS__.invoke('export_diagnostics_bundle', {}).then((exported) => {"
      "  window.exported = typeof exported === 'string' ? JSON.parse(exported) : exported;"
      "  return window.exported;"
      "});";
  const std::string save_bundle = download_from_page("window.exported.filename", "window.exported.contents", false);
  // Where a download's finished file is moved out of its hidden folder, at a start as at the end
  // of a download.
  const std::string moving_into_place = "_ZN8quenlark8platform20move_to_free_name_atE";
  struct Case {
    const char* name;
    int kills;  // at that step: the download's, then the next start's
  };
  for (const Case c : {Case{"killed as the download's file is moved", 1},
                       Case{"and killed again as the next start moves it", 2}}) {
    SCOPED_TRACE(c.name);
    HostProgram program(
        json::array({{{"page", json::array({{{"script", export_bundle}}, {{"script", save_bundle}}})}}, json::object()}));
    const fs::path downloads = program.home() / "Downloads";
    for (int kill = 0; kill < c.kills; ++kill) {
      auto traced = program.start_killed_on_entry(moving_into_place);
      const auto started = traced->started();
      if (!started) GTEST_SKIP() << started.error();
      ASSERT_TRUE(traced->killed_within(hang_limit)) << program.record_text();
      const auto entries = download_folder(downloads);
      ASSERT_TRUE(hides_something(entries));
      for (const auto& [name, content] : entries) EXPECT_TRUE(name.starts_with(".")) << name << " was already placed";
    }
    const auto exported = program.wait_for_report("script", "script", hang_limit, [](const PageReport& r) { return r.index == 0; });
    ASSERT_TRUE(exported && exported->ok) << program.record_text();
    const std::string filename = exported->value.value("filename", "");
    const std::string contents = exported->value.value("contents", "");
    ASSERT_TRUE(filename.starts_with("quenlark-diagnostics-")) << filename;

    program.start();
    ASSERT_TRUE(later_start_is_up(program, 1)) << program.record_text();
    EXPECT_EQ(download_folder(downloads), (std::map<std::string, std::string>{{filename, contents}}));
  }
}

// Where the system cannot rename without replacing, a finished download is linked into place and
// then its staged name removed; the host is killed between the two. The next start leaves the
// file there once.
TEST(KilledDownloads, AFileLinkedIntoPlaceIsThereOnceAfterAKillBeforeItsStagedNameWent) {
  const std::string contents(65536, 'b');
  HostProgram program(json::array({{{"page", json::array({{{"script", download_from_page("'big.bin'", "'b'.repeat(65536)", false)}}})}},
                                   json::object()}));
  const fs::path downloads = program.home() / "Downloads";
  auto host = program.start_without_no_replace_renames(true);
  ASSERT_TRUE(host) << host.error();
  const auto ended = program.wait_for_exit(*host, 180s);
  ASSERT_TRUE(ended) << program.record_text();
  if (*ended == 126) GTEST_SKIP() << "this machine filters no system calls";
  ASSERT_EQ(*ended, 128 + SIGSYS) << program.record_text();
  // Killed where the test means: the file under its name and its staged one.
  const auto killed = download_folder(downloads);
  ASSERT_EQ(killed.count("big.bin"), 1u) << testing::PrintToString(killed);
  std::size_t staged = 0;
  for (const auto& [name, content] : killed) staged += name.ends_with("/download") && content == contents;
  ASSERT_EQ(staged, 1u) << testing::PrintToString(killed);

  program.start();
  ASSERT_TRUE(later_start_is_up(program, 1)) << program.record_text();
  // Names and lengths, so that a failure does not print the file.
  std::map<std::string, std::size_t> lengths;
  for (const auto& [name, content] : download_folder(downloads)) lengths[name] = content.size();
  EXPECT_EQ(lengths, (std::map<std::string, std::size_t>{{"big.bin", contents.size()}}));
  EXPECT_TRUE(read_file(downloads / "big.bin").value_or("") == contents);
}

}  // namespace
}  // namespace quenlark::test
