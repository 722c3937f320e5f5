// Two hosts of one user with one download folder and runtime folders of their own, as with a
// network home used on two machines, or a start from a session without this desktop's runtime
// folder: the second starts while the first downloads, and the download still ends saved and
// whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/files.h"
#include "download_folder.h"
#include "host_program.h"

namespace quenlark::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The engine has written part of a file into a hidden folder of the download folder.
bool partly_written(const fs::path& folder) {
  for (const auto& [name, content] : download_folder(folder))
    if (name.starts_with(".") && name.find('/') != std::string::npos && !content.empty() && content != "<dir>")
      return true;
  return false;
}

// Page script: the page downloads `contents` as `name` from its own server, which sends the
// first half at once and the rest once a file is at `released`.
std::string download_released_by(const std::string& name, const std::string& contents, const fs::path& released) {
  return "const frame = document.createElement('iframe'); frame.name = 'download-frame'; document.body.append(frame);"
         "const form = document.createElement('form');"
         "form.method = 'post'; form.enctype = 'multipart/form-data'; form.action = '/download';"
         "form.target = 'download-frame';"
         "const fields = " +
         json{{"name", name}, {"contents", json(contents).dump()}, {"release", released.string()}}.dump() +
         ";"
         "for (const [key, value] of Object.entries(fields)) {"
         "  const input = document.createElement('input');"
         "  input.type = 'hidden'; input.name = key; input.value = value; form.append(input);"
         "}"
         "document.body.append(form); form.submit(); return null;";
}

TEST(SharedDownloadFolder, ADownloadUnderWayWhenAnotherHostStartsEndsSavedAndWhole) {
  std::string whole;
  for (int i = 0; i < 20000; ++i) whole += "abcdefghi" + std::to_string(i % 10);
  HostProgram program;
  const fs::path downloads = program.home() / "Downloads";
  const fs::path released = program.home() / "released";
  // The first host's page listens for how its download ends, then starts it; the second host's
  // page does nothing.
  program.set_launches(json::array(
      {{{"page", json::array({{{"listen", "quenlark-page-download"}},
                              {{"script", download_released_by("big.bin", whole, released)}}})}},
       json::object()}));
  program.start();
  ASSERT_TRUE(program.wait_until([&] { return partly_written(downloads); }, 120s)) << program.record_text();

  // The second host: the same home and download folder, a runtime folder of its own.
  const fs::path own_runtime_folder = program.home() / "run-second";
  fs::create_directories(own_runtime_folder);
  fs::permissions(own_runtime_folder, fs::perms::owner_all);
  program.start({}, {"XDG_RUNTIME_DIR=" + own_runtime_folder.string()});
  ASSERT_TRUE(program
                  .wait_for_report("done", "", 120s, [](const PageReport& report) { return report.launch == 1; })
                  .has_value())
      << program.record_text();

  std::ofstream(released) << "go";
  const auto ended = program.wait_for_report("event", "quenlark-page-download", 120s);
  ASSERT_TRUE(ended) << program.record_text();
  EXPECT_EQ(ended->value.value("state", ""), "saved") << ended->value.dump();
  EXPECT_EQ(ended->value.value("file_name", ""), "big.bin") << ended->value.dump();
  // Nothing left hidden: the staging folder went once the file was in place.
  ASSERT_TRUE(program.wait_until([&] { return download_folder(downloads).size() == 1; }, 60s));
  const auto saved = download_folder(downloads);
  ASSERT_EQ(saved.count("big.bin"), 1u);
  EXPECT_TRUE(saved.at("big.bin") == whole) << "saved " << saved.at("big.bin").size() << " of " << whole.size()
                                            << " bytes";
}

}  // namespace
}  // namespace quenlark::test
