/*
 * Fulfils the installed-app smoke contract. write_install_smoke_ready checks the ready and stop
 * paths, writes the readiness record, arms at most one stop-file watcher and then hides the
 * launcher. The smoke_watcher_started flag is shared between calls: once a watcher is armed, later
 * calls only hide the launcher. The watcher polls the stop file until runtime_stopping shows
 * another stop has begun. When the file appears, it sends the runtime's shutdown line and requests
 * exit code 0 after a delay.
 */
#include "runtime/ready_proofs.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "diagnostics/installed_app_ready.h"
#include "runtime/runtime_exit_shutdown.h"
#include "shared/app.h"
#include "shared/window_labels.h"

namespace quenlark {
namespace {

Status hide_launcher(App& app) {
  // A missing launcher is not an error, since there is nothing to hide.
  auto launcher = app.windows().find_window(agent_control_label);
  if (!launcher) return ok();
  if (auto hidden = launcher->hide(); !hidden)
    return fail("the installed-app smoke launcher could not be hidden: " + hidden.error());
  return ok();
}

// The stop path the harness named, when it named one; an error when it cannot be watched.
Result<std::optional<std::filesystem::path>> requested_stop_path() {
  const char* value = std::getenv(install_smoke_stop_variable);
  // No variable means no stop file is wanted, which is an empty optional rather than an error.
  if (value == nullptr) return std::optional<std::filesystem::path>();
  auto checked = check_install_smoke_stop_path(value);
  if (!checked) return fail(checked.error());
  return std::optional<std::filesystem::path>(std::move(*checked));
}

Status write_readiness_and_arm_watcher(App& app, std::string_view ready_path, std::string_view workspace_url) {
  auto ready = check_install_smoke_ready_path(ready_path);
  if (!ready) return fail(ready.error());
  auto stop = requested_stop_path();
  if (!stop) return fail(stop.error());
  // The record is written only after both paths pass their checks, so a refused stop path leaves
  // no record behind.
  if (auto written = write_installed_app_ready(*ready, workspace_url); !written) return written;
  // The stop path is captured by value because the task outlives this call's locals.
  if (*stop && claim_flag(app.desktop().smoke_watcher_started)) {
    app.tasks().spawn("installed-app stop watcher", [&app, stop_path = **stop](std::stop_token token) {
      watch_smoke_stop_file_task(app, stop_path, token);
    });
  }
  return ok();
}

}  // namespace

Status write_install_smoke_ready(App& app, std::string_view ready_path, std::string_view workspace_url) {
  if (!app.desktop().smoke_watcher_started.load()) {
    if (auto armed = write_readiness_and_arm_watcher(app, ready_path, workspace_url); !armed) return armed;
  }
  return hide_launcher(app);
}

void watch_smoke_stop_file_task(App& app, const std::filesystem::path& stop_path, std::stop_token stop) {
  // Another stop (a close, an exit, an update) owns the host's end once it has begun.
  while (!app.desktop().runtime_stopping.load()) {
    if (install_smoke_stop_requested(stop_path)) {
      send_runtime_shutdown(app);
      // Exit is requested only when the delay ran out without a stop request on the token.
      if (sleep_unless_stopped(stop, app.timings().smoke_exit_delay)) app.windows().request_exit(0);
      return;
    }
    // A stop request on the task ends the watch early, without asking the host to exit.
    if (!sleep_unless_stopped(stop, app.timings().smoke_stop_poll)) return;
  }
}

}  // namespace quenlark
