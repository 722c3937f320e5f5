#pragma once

#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/gtk/gtk_window_system.h"
#include "fake/hang_limit.h"

namespace quenlark::test {

// Turns the GLib main loop of this thread until `done` holds or the time is up.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = hang_limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

// Saves what the window's web view shows as `name` in the build tree's tests folder, where it
// stays for people to look at; the caller asserts on the returned status. Written under a name of
// this process's own and renamed into place, so that test programs run side by side never see
// one another's half-written file.
inline Status keep_screenshot(platform::gtk::GtkWebWindow& window, const std::string& name) {
  const auto shot = std::filesystem::path(QUENLARK_BINARY_DIR) / "tests" / name;
  const auto draft = shot.parent_path() / (name + "." + std::to_string(::getpid()) + ".part");
  std::filesystem::create_directories(shot.parent_path());
  std::optional<Status> saved;
  window.save_snapshot(draft, [&](Status status) { saved = status; });
  if (!spin_until([&] { return saved.has_value(); })) return fail("the screenshot was never saved");
  if (!*saved) return *saved;
  std::error_code error;
  const auto size = std::filesystem::file_size(draft, error);
  if (error || size <= 1000u) {
    std::filesystem::remove(draft, error);
    return fail("the screenshot is empty");
  }
  std::filesystem::rename(draft, shot, error);
  if (error) return fail("the screenshot could not be kept: " + error.message());
  return ok();
}

inline constexpr const char* test_scheme = "quenlark-test";

// A window system whose test scheme serves the given pages, keyed by host and path.
// `served`, when given, hears of each request, on the thread that serves it.
inline std::unique_ptr<platform::gtk::GtkWindowSystem> window_system_serving(
    std::map<std::string, platform::BundledResponse> pages,
    std::filesystem::path download_folder = {},
    std::function<void(const platform::BundledRequest&)> served = {},
    std::optional<std::chrono::milliseconds> first_page_longest_hold = {}) {
  platform::gtk::GtkWindowSystemOptions options;
  options.bundled_scheme = test_scheme;
  options.bundled_content = [pages = std::move(pages), served](const platform::BundledRequest& request) {
    if (served) served(request);
    const auto found = pages.find(request.host + request.path);
    if (found == pages.end()) return platform::BundledResponse{404, "text/plain", {}, "missing"};
    return found->second;
  };
  options.download_folder = std::move(download_folder);
  if (first_page_longest_hold) options.first_page_longest_hold = *first_page_longest_hold;
  auto system = platform::gtk::GtkWindowSystem::create(std::move(options));
  return system ? std::move(*system) : nullptr;
}

inline platform::BundledResponse html(std::string body, std::string policy = {}) {
  platform::BundledResponse response{200, "text/html", {}, std::move(body)};
  if (!policy.empty()) response.headers.emplace_back("Content-Security-Policy", std::move(policy));
  return response;
}

}  // namespace quenlark::test
