// "Export diagnostics" on the real launcher page: the bundle the host returns must land, byte for
// byte, in the download folder, and the page says so only once it has; when it cannot land, the
// page says that.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "app/setup_hook.h"
#include "core/files.h"
#include "desktop_fixture.h"
#include "shared/window_labels.h"

namespace quenlark::test {
namespace {

class DiagnosticsExport : public DesktopFixture {
 protected:
  int run_host(std::function<bool()> step) {
    App& app = make_app();
    step_ = std::move(step);
    return run_stepping([&] { setup_ = run_setup_hook(app); }, step_);
  }

  std::shared_ptr<platform::gtk::GtkWebWindow> launcher() const { return system_->gtk_window(agent_control_label); }
  void run_in_page(const std::string& script) const {
    webkit_web_view_evaluate_javascript(launcher()->web_view(), script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  // Evaluates `expression` in the page and stores its text in `into` once the answer arrives.
  void read_from_page(const std::string& expression, std::optional<std::string>& into) const {
    webkit_web_view_evaluate_javascript(
        launcher()->web_view(), expression.c_str(), static_cast<gssize>(expression.size()), nullptr, nullptr,
        nullptr,
        [](GObject* view, GAsyncResult* result, gpointer target) {
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          if (!value) return;
          char* text = jsc_value_to_string(value);
          *static_cast<std::optional<std::string>*>(target) = std::string(text ? text : "");
          g_free(text);
          g_object_unref(value);
        },
        &into);
  }
  // The launcher's line about the export, once it has moved on from preparing and handing over.
  std::optional<std::string> settled_status() {
    const auto in_flight = [](const std::string& text) {
      return text.empty() || text.rfind("Preparing", 0) == 0 || text.rfind("Downloading", 0) == 0;
    };
    if (status_ && !in_flight(*status_)) return status_;
    status_.reset();
    read_from_page("document.getElementById('diagnostics-status').textContent", status_);
    return std::nullopt;
  }
  std::string page_title() const {
    const char* title = webkit_web_view_get_title(launcher()->web_view());
    return title ? title : "";
  }
  // The one file in the download folder, once it is complete (the engine writes under another name first).
  std::optional<std::filesystem::path> downloaded() const {
    std::error_code error;
    std::optional<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "downloads", error)) {
      if (entry.path().extension() != ".json") return std::nullopt;
      found = entry.path();
    }
    return found;
  }

  std::function<bool()> step_;
  std::optional<Status> setup_;
  std::optional<std::string> status_;
};

TEST_F(DiagnosticsExport, TheExportedBundleLandsInTheDownloadFolder) {
  enum class Stage { waiting_for_page, exporting, reading_record, done } stage = Stage::waiting_for_page;
  std::optional<std::string> exported;
  std::optional<std::string> status_text;
  const int code = run_host([&] {
    switch (stage) {
      case Stage::waiting_for_page:
        if (!launcher_settled()) return false;
        // The page's own button, as a person clicks it; the returned record is kept to compare.
        run_in_page(
            "if (window.quenlarkSaveHandlers && !window.exportClicked) {"
            "  window.exportClicked = true;"
            "  const PageBlob = window.Blob;"
            "  window.Blob = function (parts, options) { window.exportedText = parts.join(''); return new PageBlob(parts, options); };"
            "  document.getElementById('export-diagnostics').click();"
            "  document.title = 'clicked';"
            "}");
        if (page_title() == "clicked") stage = Stage::exporting;
        return false;
      case Stage::exporting:
        if (!downloaded()) return false;
        read_from_page("window.exportedText", exported);
        stage = Stage::reading_record;
        return false;
      case Stage::reading_record:
        if (!exported) return false;
        stage = Stage::done;
        return false;
      case Stage::done:
        status_text = settled_status();
        if (!status_text) return false;
        system_->request_exit(0);
        return true;
    }
    return true;
  });
  ASSERT_TRUE(setup_ && *setup_) << (setup_ ? setup_->error() : "setup never ran");
  ASSERT_EQ(code, 0) << "no complete download appeared";
  const auto file = downloaded();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->filename().string().rfind("quenlark-diagnostics-", 0), 0u) << *file;
  const auto bytes = read_file(*file);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(exported);
  EXPECT_EQ(*bytes, *exported);
  const auto bundle = json::parse(*bytes, nullptr, false);
  ASSERT_TRUE(bundle.is_object()) << *bytes;
  EXPECT_EQ(bundle.value("contract", ""), "quenlark.desktop-diagnostics-bundle.v1");
  ASSERT_TRUE(status_text);
  EXPECT_EQ(*status_text, "Saved " + file->filename().string() + " in your download folder.");
}

// Links at the bundle's name and the next two, one dangling to a place outside the folder, one to
// a file and one to a folder outside it: each counts as a taken name, the bundle lands under the
// next free one, and nothing is written through a link. The page's download is held until the
// links are in place, since the bundle's name comes from the wall clock.
TEST_F(DiagnosticsExport, ALinkAtTheBundlesNameIsATakenNameAndNothingIsWrittenThroughIt) {
  namespace fs = std::filesystem;
  const fs::path downloads = root_ / "downloads";
  const fs::path outside = root_ / "outside";
  fs::create_directories(downloads);
  fs::create_directories(outside / "folder");
  std::ofstream(outside / "file.json") << "kept";
  enum class Stage { clicking, naming, released } stage = Stage::clicking;
  std::string name;
  std::optional<std::string> status_text;
  const int code = run_host([&] {
    if (!launcher_settled()) return false;
    switch (stage) {
      case Stage::clicking:
        run_in_page(
            "if (window.quenlarkSaveHandlers && !window.exportClicked) {"
            "  window.exportClicked = true;"
            "  const click = HTMLAnchorElement.prototype.click;"
            "  URL.revokeObjectURL = () => {};"
            "  HTMLAnchorElement.prototype.click = function () {"
            "    const held = { href: this.href, download: this.download };"
            "    window.releaseDownload = () => {"
            "      const link = document.createElement('a');"
            "      link.href = held.href; link.download = held.download; link.hidden = true;"
            "      document.body.append(link); click.call(link); link.remove();"
            "    };"
            "    document.title = 'download:' + held.download;"
            "  };"
            "  document.getElementById('export-diagnostics').click();"
            "}");
        if (page_title().rfind("download:", 0) == 0) {
          name = fs::path(page_title().substr(9)).stem().string();
          fs::create_symlink(outside / "written-through.json", downloads / (name + ".json"));
          fs::create_symlink(outside / "file.json", downloads / (name + " (1).json"));
          fs::create_symlink(outside / "folder", downloads / (name + " (2).json"));
          stage = Stage::naming;
        }
        return false;
      case Stage::naming:
        run_in_page("window.releaseDownload();");
        stage = Stage::released;
        return false;
      case Stage::released:
        status_text = settled_status();
        if (!status_text) return false;
        system_->request_exit(0);
        return true;
    }
    return true;
  });
  ASSERT_TRUE(setup_ && *setup_);
  ASSERT_EQ(code, 0) << "the launcher never said how the export ended";
  ASSERT_EQ(name.rfind("quenlark-diagnostics-", 0), 0u) << name;
  const fs::path saved = downloads / (name + " (3).json");
  EXPECT_EQ(status_text.value_or(""), "Saved " + saved.filename().string() + " in your download folder.");
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(saved)));
  const auto bundle = json::parse(read_file(saved).value_or(""), nullptr, false);
  EXPECT_EQ(bundle.is_object() ? bundle.value("contract", "") : "", "quenlark.desktop-diagnostics-bundle.v1");
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "written-through.json")));
  EXPECT_EQ(read_file(outside / "file.json").value_or(""), "kept");
  EXPECT_TRUE(fs::is_empty(outside / "folder"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(downloads)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{name + " (1).json", name + " (2).json", name + " (3).json", name + ".json"}))
      << "the engine's own folder is gone";
}

// A download folder that cannot be made: no file, the failure is in the diagnostics, and the
// launcher page tells the person.
TEST_F(DiagnosticsExport, ADownloadThatFailsIsShownAndRecorded) {
  std::ofstream(root_ / "downloads") << "a file where the folder should be";
  const auto log = [&] { return read_file(folders_.local_data / "diagnostics" / "events.jsonl").value_or(""); };
  bool clicked = false;
  std::optional<std::string> status_text;
  const int code = run_host([&] {
    if (!launcher_settled()) return false;
    if (!clicked) {
      run_in_page(
          "if (window.quenlarkSaveHandlers && !window.exportClicked) {"
          "  window.exportClicked = true;"
          "  document.getElementById('export-diagnostics').click();"
          "  document.title = 'clicked';"
          "}");
      clicked = page_title() == "clicked";
      return false;
    }
    status_text = settled_status();
    if (!status_text) return false;
    if (log().find(R"("stage":"page_download","status":"failed")") == std::string::npos) return false;
    system_->request_exit(0);
    return true;
  });
  ASSERT_TRUE(setup_ && *setup_);
  EXPECT_EQ(code, 0) << log();
  EXPECT_TRUE(std::filesystem::is_regular_file(root_ / "downloads"));
  EXPECT_EQ(status_text.value_or(""),
            "The diagnostics report was not saved. The download folder could not be created.");
}

}  // namespace
}  // namespace quenlark::test
