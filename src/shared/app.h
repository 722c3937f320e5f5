#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "core/clock.h"
#include "core/tasks.h"
#include "core/timings.h"
#include "platform/folders.h"
#include "platform/https_client.h"
#include "platform/media_session.h"
#include "platform/process_shell.h"
#include "platform/tray.h"
#include "platform/url_opener.h"
#include "platform/window_state.h"
#include "platform/window_system.h"
#include "shared/app_settings.h"
#include "shared/current_deep_links.h"
#include "shared/desktop_runtime.h"
#include "shared/music_runtime.h"
#include "shared/pending_confirmation.h"

namespace quenlark {

// What the host is given of the desktop and the OS; tests pass fakes.
struct AppServices {
  platform::WindowSystem& windows;
  platform::ProcessShell& processes;
  const Clock& clock;
  platform::Folders folders;
  Timings timings;
  // Desktops without these simply lack the feature; the host reports that where it matters.
  platform::TraySystem* tray_system = nullptr;
  platform::UrlOpener* url_opener = nullptr;
  // Keeps the placement of the windows it is shown; none: windows start at their default place.
  platform::WindowStateKeeper* window_state = nullptr;
  // The system's media players; none: the media commands say the session is unavailable.
  platform::MediaSession* media_session = nullptr;
  // The program's first instant, when it was taken before the handle could be built.
  std::optional<MonotonicInstant> program_started;
  // The client of the update service; none: update checks find the service unavailable.
  platform::HttpsClient* https_client = nullptr;
  // Only tests set this, to send the update client to a server of their own instead of this
  // build's update service; the program never does.
  std::optional<UpdaterSettings> updater_settings_override;
};

// The application handle: the desktop's services and the three shared state objects, created
// once before the first window and alive until the process ends. Commands, tasks and window
// handlers reach everything through it.
class App {
 public:
  explicit App(AppServices services);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  DesktopRuntime& desktop() { return desktop_; }
  MusicRuntime& music() { return music_; }
  TrustedControlRuntime& trusted_control() { return trusted_control_; }

  platform::WindowSystem& windows() { return services_.windows; }
  platform::ProcessShell& processes() { return services_.processes; }
  TaskRuntime& tasks() { return tasks_; }
  const Clock& clock() const { return services_.clock; }
  const Timings& timings() const { return services_.timings; }
  const platform::Folders& folders() const { return services_.folders; }
  platform::TraySystem* tray_system() { return services_.tray_system; }
  platform::UrlOpener* url_opener() { return services_.url_opener; }
  platform::WindowStateKeeper* window_state() { return services_.window_state; }
  platform::MediaSession* media_session() { return services_.media_session; }
  platform::HttpsClient* https_client() { return services_.https_client; }
  const std::optional<UpdaterSettings>& updater_settings_override() const {
    return services_.updater_settings_override;
  }

  // The notification-area icon, kept for the life of the application once built.
  Guarded<std::unique_ptr<platform::TrayIcon>>& tray() { return tray_; }
  // What the framework's own page commands keep: the links the pages read, and the ids given to
  // the pages' event listeners.
  CurrentDeepLinks& deep_links() { return deep_links_; }
  std::uint64_t next_listener_id() { return ++last_listener_id_; }
  // Whether the host will keep running with a later start's link on its pages: not while a
  // close or an update is asked, which may end it within seconds, and never once it has begun to
  // quit. Later starts are taken only while it will; a close the pages block or an update that
  // gives up leaves it running, and it takes them again.
  bool keeps_running();
  // For good, once the host will end: its close allowed, its tray's quit, its exit asked.
  void begin_quit() { quit_begun_ = true; }

  // Held by an update from its request to save until it gives up, or until its installer has
  // started and the host's exit has been asked.
  class UpdateEnding {
   public:
    explicit UpdateEnding(App& app) : app_(app) { ++app_.updates_ending_; }
    ~UpdateEnding() { --app_.updates_ending_; }
    UpdateEnding(const UpdateEnding&) = delete;
    UpdateEnding& operator=(const UpdateEnding&) = delete;

   private:
    App& app_;
  };

 private:
  AppServices services_;
  // The program's first instant, taken before anything else is built.
  MonotonicInstant started_;
  DesktopRuntime desktop_;
  MusicRuntime music_;
  TrustedControlRuntime trusted_control_;
  Guarded<std::unique_ptr<platform::TrayIcon>> tray_;
  CurrentDeepLinks deep_links_;
  std::atomic<std::uint64_t> last_listener_id_{0};
  std::atomic<bool> quit_begun_{false};
  std::atomic<int> updates_ending_{0};
  TaskRuntime tasks_;
};

}  // namespace quenlark
