#include "page_server.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>

namespace stand_in {
namespace {

std::string workspace_page() {
  std::error_code ignored;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ignored);
  std::ifstream file(executable.parent_path() / "quenlark-runtime-lib" / "pages" / "index.html");
  std::stringstream text;
  text << file.rdbuf();
  const std::string page = text.str();
  return page.empty() ? "<!doctype html><title>Quenlark stand-in workspace</title>" : page;
}

}  // namespace

std::string serve_workspace_page() {
  static httplib::Server server;
  const std::string page = workspace_page();
  server.Get("/", [page](const httplib::Request&, httplib::Response& response) {
    response.set_content(page, "text/html; charset=utf-8");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return "";
  std::thread([] { server.listen_after_bind(); }).detach();
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

}  // namespace stand_in
