#include "page_server.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>

namespace stand_in {
namespace {

using nlohmann::json;

// A report is one answer or one event; the page cuts nothing, so this only stops a runaway.
constexpr std::size_t kMaxReportBytes = 256 * 1024;

std::string page_file(const char* name) {
  std::error_code ignored;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ignored);
  std::ifstream file(executable.parent_path() / "quenlark-runtime-lib" / "pages" / name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

std::string serve_workspace_page(json page_script, const LaunchRecord& record) {
  static httplib::Server server;
  static std::atomic<int> loads{0};
  std::string page = page_file("index.html");
  if (page.empty()) page = "<!doctype html><title>Quenlark stand-in workspace</title>";
  const std::string script = page_file("workspace.js");
  server.set_payload_max_length(kMaxReportBytes);
  server.Get("/", [page](const httplib::Request&, httplib::Response& response) {
    response.set_content(page, "text/html; charset=utf-8");
  });
  server.Get("/workspace.js", [script](const httplib::Request&, httplib::Response& response) {
    response.set_content(script, "text/javascript; charset=utf-8");
  });
  server.Get("/page-script", [page_script = std::move(page_script), &record](const httplib::Request&,
                                                                            httplib::Response& response) {
    const int load = loads++;
    record.append(json{{"page_load", load}});
    response.set_header("Cache-Control", "no-store");
    response.set_content(json{{"load", load}, {"entries", page_script}}.dump(), "application/json");
  });
  server.Post("/page-report", [&record](const httplib::Request& request, httplib::Response& response) {
    const json report = json::parse(request.body, nullptr, false);
    if (!report.is_object()) {
      response.status = 400;
      return;
    }
    record.append(json{{"page", report}});
    response.status = 204;
  });
  // A file for the page to download, as a form posts it (multipart): `name`, and `contents` as a
  // JSON string (a form would turn its line feeds into CR LF); with `hold`, the download never
  // ends (the stand-in goes with its host, and the connection with it); with `release`, a path,
  // the first half of the contents goes at once and the rest once a file is at that path.
  server.Post("/download", [](const httplib::Request& request, httplib::Response& response) {
    const std::string name = request.get_file_value("name").content;
    const json posted = json::parse(request.get_file_value("contents").content, nullptr, false);
    const std::string contents = posted.is_string() ? posted.get<std::string>() : "";
    const bool hold = request.has_file("hold");
    const std::string release = request.has_file("release") ? request.get_file_value("release").content : "";
    response.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    response.set_content_provider(
        contents.size() + (hold ? 1 : 0), "application/octet-stream",
        [contents, hold, release](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset == 0 && !release.empty()) {
            const std::size_t first = contents.size() / 2;
            if (!sink.write(contents.data(), first)) return false;
            // A stand-in whose test never releases the rest ends the download itself.
            for (int waited = 0; waited < 6000 && !std::filesystem::exists(release); ++waited)
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return sink.write(contents.data() + first, contents.size() - first);
          }
          if (offset == 0 && !contents.empty()) return sink.write(contents.data(), contents.size());
          if (!hold) return false;
          // Whether the far end still reads cannot be asked without a write; a stand-in that
          // outlives its host this long ends the download itself.
          std::this_thread::sleep_for(std::chrono::minutes(2));
          return false;
        });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return "";
  std::thread([] { server.listen_after_bind(); }).detach();
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

}  // namespace stand_in
