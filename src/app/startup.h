#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/launch_hand_over.h"
#include "context/app_context.h"
#include "core/clock.h"
#include "core/result.h"
#include "platform/bundled_content.h"
#include "platform/folders.h"
#include "platform/https_client.h"
#include "platform/media_session.h"
#include "platform/page_download.h"
#include "platform/posix/single_instance.h"
#include "platform/process_shell.h"
#include "platform/tray.h"
#include "platform/url_opener.h"
#include "platform/window_system.h"
#include "shared/app_settings.h"

namespace quenlark {

class App;

// What the window system needs of the application context to show the host's pages.
struct PageServing {
  platform::BundledContentHandler content;
  std::string isolation_frame_url;
  std::string page_style;
  // Where pages keep their storage between runs.
  std::filesystem::path website_data;
  bool freeze_prototype = false;
  // Told how a page's download (the launcher's diagnostics export) ended.
  platform::PageDownloadHandler download_ended;
  // Where pages' downloads land (DesktopBackends::download_folder).
  std::filesystem::path download_folder;
};

// The desktop the host runs on; the program's main function hands in the real one.
struct DesktopBackends {
  std::function<Result<std::unique_ptr<platform::WindowSystem>>(PageServing)> open_window_system;
  // Turns the event loop of that window system until it ends; gives the exit code.
  std::function<int(platform::WindowSystem&, platform::RunEventHandler)> run_event_loop;
  std::function<Result<platform::Folders>(std::string_view identifier)> folders;
  platform::ProcessShell& processes;
  const Clock& clock;
  platform::TraySystem* tray_system = nullptr;
  platform::UrlOpener* url_opener = nullptr;
  platform::MediaSession* media_session = nullptr;
  platform::HttpsClient* https_client = nullptr;
  // Only a test build of the program sets this (see AppServices).
  std::optional<UpdaterSettings> updater_settings_override;
  // This start's arguments and working directory, forwarded when a host already runs.
  platform::SecondLaunch launch;
  // Where pages' downloads land; a start settles what downloads cut short by a kill left there.
  // Empty: the window system's own choice, and nothing is settled.
  std::filesystem::path download_folder;
};

// Claims the host's instance `name` for this user in the user's private `folder`; later starts go
// to `hand_over`. The claim comes back without a guard when a host already runs; this start's
// launch has then been handed over there.
Result<platform::InstanceClaim> claim_host_instance(const std::filesystem::path& folder, std::string_view name,
                                                    const platform::SecondLaunch& launch,
                                                    LaunchHandOver& hand_over);

// Starts the host and runs it until its event loop ends; gives the process's exit code. A start
// while a host of the same user runs hands its arguments over there and gives 0 at once.
// `started` is the program's first instant: the startup proof counts from it.
int run(DesktopBackends backends, MonotonicInstant started);

// On the exit request and the final exit the runtime is told to shut down; the exit goes on.
void on_run_event(App& app, platform::RunEvent event);

// A later start of the program only brings the running host forward.
void on_second_instance(App& app, const platform::SecondLaunch& launch);

// Both main windows share one stored placement under "main"; other windows are not kept.
bool track_window_state(std::string_view label);
std::string map_window_state_label(std::string_view label);

}  // namespace quenlark
