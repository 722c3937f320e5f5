#include "update/update_install.h"

#include <thread>

#include "core/channel.h"
#include "diagnostics/diagnostics_store.h"
#include "runtime/runtime_exit_shutdown.h"
#include "runtime/runtime_update_stop.h"
#include "runtime/supervisor_start.h"
#include "shared/app.h"
#include "shared/command_authorization.h"
#include "update/build_updater.h"
#include "update/install_error.h"
#include "update/installer_start.h"
#include "update/save_before_update.h"
#include "update/update_download.h"

namespace quenlark {
namespace {

void record_install_step(App& app, std::string_view stage, std::string_view status) {
  record_diagnostic_event(app.desktop().diagnostics_store, "update", stage, status, json::object());
}

// The client's check, given up after the check deadline however its requests fare.
Result<std::optional<OfferedRelease>> check_within_deadline(App& app, const UpdateClient& client,
                                                             std::stop_token stop) {
  Channel<UpdaterResult<std::optional<OfferedRelease>>> outcome;
  std::jthread check([&](std::stop_token check_stop) { outcome.send(client.check(check_stop)); });
  auto received = outcome.receive_for(app.timings().update_check_deadline, stop);
  if (!received) return fail(kUpdateServiceTooSlow);  // the thread is stopped and joined on return
  if (!*received.value) return fail(install_error_text(received.value->error()));
  return *std::move(*received.value);
}

// Under the host's local data; nothing when the host has no such directory.
std::filesystem::path installer_parent(App& app) {
  const std::filesystem::path& local = app.folders().local_data;
  return local.empty() ? std::filesystem::path() : local / "updates";
}

// The installer could not start: the runtime comes back and the host goes on.
std::string recover_from_failed_start(App& app, const UpdaterFailure& failure) {
  app.desktop().runtime_stopping.exchange(false);
  (void)start_runtime_supervisor(app);
  record_install_step(app, "install", "failed");
  return install_error_text(failure);
}

}  // namespace

Result<std::optional<bool>> install_update(App& app, const platform::Window& caller, std::stop_token stop) {
  if (auto admitted = authorize_command(app, caller); !admitted) return fail(admitted.error());
  record_install_step(app, "install", "started");

  auto client = build_updater(updater_environment(app),
                              app.timings().update_download_limit + app.timings().update_install_timeout_margin);
  if (!client) return fail(kUpdaterNotPrepared);
  auto offered = check_within_deadline(app, *client, stop);
  if (!offered) return fail(offered.error());
  if (!*offered) return std::optional<bool>(false);
  const OfferedRelease& release = **offered;

  auto claim = UpdateDownloadClaim::claim(app);
  if (!claim) return fail(kDownloadAlreadyRunning);
  auto package = watch_update_download(app, *claim, *client, release, stop);
  if (!package) return fail(package.error());
  record_install_step(app, "download", "completed");

  // From the request to save on, the host may end within seconds: later starts wait.
  const App::UpdateEnding ending(app);
  if (auto saved = request_update_flush(app, stop); !saved) return fail(saved.error());
  if (auto stopped = stop_runtime_for_update(app); !stopped) return fail(stopped.error());

  if (auto started = start_update_installer(app.processes(), installer_parent(app), *package); !started)
    return fail(recover_from_failed_start(app, started.error()));
  exit_application(app, 0);
  return std::optional<bool>();
}

}  // namespace quenlark
