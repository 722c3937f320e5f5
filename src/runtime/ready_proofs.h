#pragma once

#include <filesystem>
#include <stop_token>
#include <string_view>

#include "core/result.h"

namespace quenlark {

class App;

// The installed-app smoke contract, kept in place of the workspace when a launch is accepted:
// the first time, writes the readiness record and arms the watcher of the harness's stop file;
// every time, hides the launcher, so the runtime keeps running with no window shown.
// A stop path that cannot be watched is refused before the record is written, because a
// record promises the harness that its stop file will end the host.
Status write_install_smoke_ready(App& app, std::string_view ready_path, std::string_view workspace_url);

// Polls for the stop file until the host stops another way. When the file appears it asks the
// runtime to shut down, gives it a moment and ends the host with exit code 0.
void watch_smoke_stop_file_task(App& app, const std::filesystem::path& stop_path, std::stop_token stop);

}  // namespace quenlark
