#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/process_shell.h"
#include "platform/tray.h"
#include "platform/url_opener.h"

namespace quenlark::fake {

// A process shell for tests that start no process.
class NoProcessShell final : public platform::ProcessShell {
 public:
  // Always fails, so any code path that tries to start a process shows up as an error in the test.
  Result<platform::SpawnedProcess> spawn(const platform::SpawnRequest&) override {
    return fail("this test starts no process");
  }
};

// Records every address handed to the default browser.
class RecordingUrlOpener final : public platform::UrlOpener {
 public:
  // The address is recorded before the failure check, so a failed open is still listed by
  // opened().
  Status open(std::string_view url) override {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(url);
    if (failure_) return fail(*failure_);
    return ok();
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // From now on every open() fails with this text. Nothing clears it.
  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }

 private:
  // Mutable so the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::optional<std::string> failure_;
};

class FakeTrayIcon final : public platform::TrayIcon {
 public:
  explicit FakeTrayIcon(platform::TrayOptions options) : options_(std::move(options)) {}
  Status set_tooltip(std::string_view tooltip) override {
    std::lock_guard lock(mutex_);
    tooltips_.emplace_back(tooltip);
    return ok();
  }
  const platform::TrayOptions& options() const { return options_; }
  std::vector<std::string> tooltips() const {
    std::lock_guard lock(mutex_);
    return tooltips_;
  }

 private:
  platform::TrayOptions options_;
  mutable std::mutex mutex_;
  std::vector<std::string> tooltips_;
};

// Hands out fake icons and remembers the last one for the test.
class FakeTraySystem final : public platform::TraySystem {
 public:
  // Ownership of the icon goes to the caller. last_ keeps only a raw pointer to it.
  Result<std::unique_ptr<platform::TrayIcon>> create_tray(platform::TrayOptions options) override {
    auto icon = std::make_unique<FakeTrayIcon>(std::move(options));
    last_ = icon.get();
    return std::unique_ptr<platform::TrayIcon>(std::move(icon));
  }
  // Null until the first create_tray(). The pointer is valid only while the caller still holds
  // that icon.
  FakeTrayIcon* last() const { return last_; }

 private:
  FakeTrayIcon* last_ = nullptr;
};

}  // namespace quenlark::fake
