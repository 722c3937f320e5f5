#pragma once

#include "fake/fake_desktop_services.h"
#include "fake/fake_window_system.h"
#include "fake/manual_clock.h"
#include "shared/app.h"

namespace quenlark::fake {

// The whole host on fakes: in-memory windows with a real main thread, a manual clock, no
// processes, a recording browser opener and a fake tray.
struct FakeHost {
  explicit FakeHost(Timings timings = {}, platform::Folders folders = {},
                    platform::WindowStateKeeper* window_state = nullptr)
      : app(AppServices{windows, processes, clock, std::move(folders), timings, &tray, &opener, window_state}) {}

  // A window as a page would have it: a label and the URL it shows.
  std::shared_ptr<FakeWindow> open_window(std::string label, std::string url) {
    auto created = windows.create_window({.label = std::move(label), .url = std::move(url)});
    return windows.fake_window((*created)->label());
  }

  FakeWindowSystem windows;
  NoProcessShell processes;
  ManualClock clock;
  RecordingUrlOpener opener;
  FakeTraySystem tray;
  App app;
};

}  // namespace quenlark::fake
