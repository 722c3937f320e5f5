#pragma once

#include <memory>
#include <string>

#include "fake/fake_desktop_services.h"
#include "fake/fake_window_system.h"
#include "fake/manual_clock.h"
#include "fake/temporary_tree.h"
#include "shared/app.h"

namespace quenlark::test {

inline constexpr const char* launcher_page = "quenlark-app://localhost/index.html";

// The host on fakes, with a real HTTPS client and its update client sent to the tests' own
// endpoints; the installation id lives in a fresh roaming directory.
struct UpdateHost {
  UpdateHost(platform::HttpsClient& https, UpdaterSettings settings, Timings timings)
      : app(AppServices{.windows = windows,
                        .processes = processes,
                        .clock = clock,
                        .folders = {.local_data = tree / "local", .roaming_data = tree / "roaming" / "app"},
                        .timings = timings,
                        .tray_system = &tray,
                        .url_opener = &opener,
                        .https_client = &https,
                        .updater_settings_override = std::move(settings)}) {}

  std::shared_ptr<fake::FakeWindow> open_window(std::string label, std::string url) {
    auto created = windows.create_window({.label = std::move(label), .url = std::move(url)});
    return windows.fake_window((*created)->label());
  }

  // The statuses of the update check's diagnostics events, oldest first.
  std::vector<std::string> check_events() {
    std::vector<std::string> statuses;
    for (const auto& event : *app.desktop().diagnostics_store.breadcrumbs.lock())
      if (event.kind == "update" && event.stage == "check") statuses.push_back(event.status);
    return statuses;
  }

  std::filesystem::path roaming() const { return tree / "roaming" / "app"; }

  fake::TemporaryTree tree;
  fake::FakeWindowSystem windows;
  fake::NoProcessShell processes;
  fake::ManualClock clock;
  fake::RecordingUrlOpener opener;
  fake::FakeTraySystem tray;
  App app;
};

}  // namespace quenlark::test
