/*
 * Starts the GTK desktop host. It builds the platform services (a process shell tied to the cgroup
 * containment, a status-notifier tray, a GIO URL opener, an MPRIS media session over D-Bus and a
 * curl HTTPS client) and hands them, with the launch's arguments and the start instant, to run.
 * Before any of that, it settles jobs that ended hosts left behind. A test build swaps in an
 * update service on the loopback address, with its own certificate authority and key. Other builds
 * give no updater override.
 */
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/startup.h"
#include "core/clock.h"
#include "core/panic.h"
#include "core/timings.h"
#include "platform/curl/curl_https_client.h"
#include "platform/dbus/mpris_media_session.h"
#include "platform/gtk/downloads.h"
#include "platform/gtk/gio_url_opener.h"
#include "platform/gtk/gtk_window_system.h"
#include "platform/gtk/status_notifier_tray.h"
#include "platform/posix/job_cgroup.h"
#include "platform/posix/job_reaper.h"
#include "platform/posix/posix_process_shell.h"
#include "platform/posix/process_containment.h"
#include "platform/posix/xdg_folders.h"
#include "shared/bundled_origin.h"
#ifdef QUENLARK_TEST_UPDATE_SERVICE
// A test build only: an update service on the loopback address, its authority and its key.
#include QUENLARK_TEST_UPDATE_SERVICE
#endif

namespace {

using namespace quenlark;

// Arguments skip argv[0]. When the working directory can't be read, the error is ignored and the
// directory is left as an empty string.
platform::SecondLaunch this_launch(int argc, char** argv) {
  platform::SecondLaunch launch;
  for (int index = 1; index < argc; ++index) launch.arguments.emplace_back(argv[index]);
  std::error_code error;
  launch.working_directory = std::filesystem::current_path(error).string();
  return launch;
}

// Moves each serving setting into the GTK options and takes the scheme from the shared bundled
// constant. A failed create passes its error through, and success is returned as the generic
// WindowSystem.
Result<std::unique_ptr<platform::WindowSystem>> open_gtk(PageServing serving) {
  platform::gtk::GtkWindowSystemOptions options;
  options.bundled_scheme = std::string(bundled_scheme);
  options.bundled_content = std::move(serving.content);
  options.isolation_frame_url = std::move(serving.isolation_frame_url);
  options.page_style = std::move(serving.page_style);
  options.website_data = std::move(serving.website_data);
  options.freeze_prototype = serving.freeze_prototype;
  options.download_ended = std::move(serving.download_ended);
  options.download_folder = std::move(serving.download_folder);
  auto system = platform::gtk::GtkWindowSystem::create(std::move(options));
  if (!system) return fail(system.error());
  return std::unique_ptr<platform::WindowSystem>(std::move(*system));
}

// Assumes `windows` came from open_gtk, the factory handed to run alongside this function, since
// the cast is unchecked.
int run_gtk(platform::WindowSystem& windows, platform::RunEventHandler on_event) {
  return static_cast<platform::gtk::GtkWindowSystem&>(windows).run(std::move(on_event));
}

// Wherever this user's launches put them: a launch from a menu and one from a terminal each have
// a cgroup of their own under a user's service manager. A start made from inside such a job, by
// what a killed host's runtime started, holds that job instead, and the job ends once this host has.
void settle_jobs_of_ended_hosts(const platform::ContainmentPlace& containment) {
  // Nothing is settled without a writable cgroup parent, or when the user's cgroups can't be
  // found.
  const auto cgroups = containment.cgroup_parent ? platform::user_cgroups() : std::nullopt;
  if (!cgroups) return;
  auto left = platform::end_jobs_of_ended_hosts(cgroups->tree, cgroups->own);
  // When this very start sits inside an ended host's job, that job goes to the reaper to be kept
  // until this host ends. The reaper gets reaper_answer_wait from now to answer, and its result is
  // discarded.
  if (left.around_this_start)
    (void)platform::keep_until_this_host_ends(containment.reaper, std::move(*left.around_this_start),
                                              std::chrono::steady_clock::now() + containment.reaper_answer_wait);
}

}  // namespace

int main(int argc, char** argv) {
  // The start-up times count from here, so that they include the work below.
  const SystemClock clock;
  const MonotonicInstant started = clock.monotonic_now();
  // Installed before any service below is built, so a terminate during their construction also
  // reaches it.
  install_terminate_handler();
  const Timings timings;
  const platform::ContainmentPlace containment{platform::writable_cgroup_parent(), platform::installed_job_reaper()};
  // Runs before the process shell exists, so no process of this host has been started yet.
  settle_jobs_of_ended_hosts(containment);
  platform::PosixProcessShell processes(timings.stdin_write_timeout, containment);
  platform::gtk::StatusNotifierTray tray;
  platform::gtk::GioUrlOpener opener;
  platform::dbus::MprisMediaSession media({.command_limit = timings.media_command_limit});
#ifdef QUENLARK_TEST_UPDATE_SERVICE
  // The extra PEM lets the curl client trust the test service's authority alongside its usual
  // ones.
  platform::curl::CurlHttpsClient https({.extra_authorities_pem = std::string(test_update_service::authority_pem)});
  UpdaterSettings update_service{.endpoints = {std::string(test_update_service::endpoint)},
                                 .pubkey = std::string(test_update_service::public_key),
                                 .windows_install_mode = "passive"};
#else
  platform::curl::CurlHttpsClient https;
  std::optional<UpdaterSettings> update_service;
#endif
  // Every service is borrowed from a local of main by reference or pointer, and those locals
  // outlive run because main returns only after run does.
  return run(DesktopBackends{.open_window_system = open_gtk,
                             .run_event_loop = run_gtk,
                             .folders = [](std::string_view identifier) { return platform::xdg_folders(identifier); },
                             .processes = processes,
                             .clock = clock,
                             .tray_system = &tray,
                             .url_opener = &opener,
                             .media_session = &media,
                             .https_client = &https,
                             .updater_settings_override = update_service,
                             .launch = this_launch(argc, argv),
                             .download_folder = platform::gtk::user_download_folder()},
             started);
}
