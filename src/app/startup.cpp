#include "app/startup.h"

#include <algorithm>
#include <atomic>
#include <iostream>

#include "app/page_commands.h"
#include "app/page_downloads.h"
#include "app/setup_hook.h"
#include "context/app_context_thread.h"
#include "core/panic.h"
#include "host/bundled_content.h"
#include "host/deep_links.h"
#include "host/proof_milestones.h"
#include "platform/posix/left_downloads.h"
#include "platform/posix/xdg_folders.h"
#include "platform/window_state.h"
#include "runtime/runtime_exit_shutdown.h"
#include "runtime/runtime_update_stop.h"
#include "shared/app.h"
#include "shared/window_labels.h"
#include "windows/window_operations.h"

namespace quenlark {

namespace {

constexpr std::string_view build_failure = "Fabrin desktop host could not be built";

// What a later start allows beyond the longest end of a host: the next host's own start up to
// its ready event, and the last steps of the one ending after its runtime has stopped.
constexpr milliseconds host_passing_margin{5'000};

// The longest a later start waits in all once a host has told it to wait: the pages' save before
// a close or an update, the longer of the two stops of the runtime with its forced end, and the
// margin. With the default timings, 10 s + 10 s + 5 s.
milliseconds longest_host_passing(const Timings& timings) {
  return timings.flush_deadline + std::max(longest_exit_stop(timings), longest_update_stop(timings)) +
         host_passing_margin;
}

void install_page_handlers(App& app, const std::shared_ptr<const AppContext>& context) {
  app.windows().set_command_handler(page_command_handler(app, context));
  app.windows().set_navigation_policy(page_navigation_policy(app, context));
  app.windows().set_page_load_handler(
      [&app](std::string_view label, std::string_view url, platform::PageLoadStage stage) {
        if (label == agent_control_label) on_agent_control_page_load(app, url, stage);
      });
}

// The panic's own line sends the person to Settings, which a start that failed never shows; so
// what stopped the start (a full disk, a write error) is said first.
[[noreturn]] void end_failed_setup(const std::string& error) {
  std::cerr << "Quenlark could not start: " << error << '\n' << std::flush;
  panic_and_exit("Failed to setup app: " + error);
}

}  // namespace

Result<platform::InstanceClaim> claim_host_instance(const std::filesystem::path& folder, std::string_view name,
                                                    const platform::SecondLaunch& launch,
                                                    LaunchHandOver& hand_over) {
  platform::InstanceServing serving;
  serving.takes_launches = [&hand_over] { return hand_over.takes_launches(); };
  return platform::claim_single_instance(
      folder, name, launch, [&hand_over](platform::SecondLaunch later) { hand_over.receive(std::move(later)); },
      std::move(serving), {.passing_limit = longest_host_passing(Timings{})});
}

bool track_window_state(std::string_view label) {
  return label == agent_control_label || label == runtime_workspace_label;
}

std::string map_window_state_label(std::string_view label) {
  return track_window_state(label) ? std::string("main") : std::string(label);
}

void on_run_event(App& app, platform::RunEvent event) {
  if (event == platform::RunEvent::exit_requested || event == platform::RunEvent::exit) {
    app.begin_quit();
    send_runtime_shutdown(app);
  }
}

void on_second_instance(App& app, const platform::SecondLaunch&) { show_main_window(app); }

int run(DesktopBackends backends, MonotonicInstant started) {
  LaunchHandOver hand_over;
  auto instance_folder = platform::private_runtime_folder();
  if (!instance_folder) panic(std::string(build_failure) + ": " + instance_folder.error());
  auto claim = claim_host_instance(*instance_folder, build_app_settings().identifier, backends.launch, hand_over);
  if (!claim) panic(std::string(build_failure) + ": " + claim.error());
  if (!claim->guard) return 0;
  // Before any page can start a download, and while no other host of this user runs.
  if (!backends.download_folder.empty()) platform::settle_left_downloads(backends.download_folder);

  std::atomic<App*> running{nullptr};
  std::shared_ptr<const AppContext> context =
      std::make_shared<AppContext>(build_app_context_on_thread(embedded_ui_assets()));

  auto folders = backends.folders(context->settings.identifier);
  if (!folders) panic(std::string(build_failure) + ": " + folders.error());
  auto windows = backends.open_window_system(PageServing{
      bundled_content_handler(context), isolation_frame_url(*context), std::string(isolation_frame_style),
      folders->local_data / "webview", context->settings.app.security.freeze_prototype, [&running](const platform::PageDownloadEnd& end) {
        if (App* app = running.load()) on_page_download_ended(*app, end);
      }, backends.download_folder});
  if (!windows) panic(std::string(build_failure) + ": " + windows.error());

  platform::WindowStateKeeper window_state({folders->roaming_data / platform::window_state_file_name,
                                            track_window_state, map_window_state_label});
  App app(AppServices{.windows = **windows,
                      .processes = backends.processes,
                      .clock = backends.clock,
                      .folders = *folders,
                      .timings = {},
                      .tray_system = backends.tray_system,
                      .url_opener = backends.url_opener,
                      .window_state = &window_state,
                      .media_session = backends.media_session,
                      .program_started = started,
                      .https_client = backends.https_client,
                      .updater_settings_override = backends.updater_settings_override});
  install_page_handlers(app, context);
  running.store(&app);

  const int code = backends.run_event_loop(**windows, [&app, &backends, &hand_over](platform::RunEvent event) {
    if (event == platform::RunEvent::ready) {
      // The loop's callbacks cannot unwind through the window system, so the failure ends the
      // process here, as a panic would.
      if (auto setup = run_setup_hook(app); !setup) end_failed_setup(setup.error());
      // Once the diagnostics store is open, which records a refused link; later starts after it.
      receive_launch_link(app, backends.launch.arguments);
      hand_over.open(app);
    }
    on_run_event(app, event);
  });
  hand_over.close();
  running.store(nullptr);
  claim->guard.reset();
  (void)window_state.save();
  return code;
}

}  // namespace quenlark
