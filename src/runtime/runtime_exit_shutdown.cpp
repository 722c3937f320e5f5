/*
 * Stops the runtime and then the host. shutdown_runtime_for_exit sets runtime_stopping and sends
 * the shutdown line, forcing a stop if that fails. It then polls until no launch is registered and
 * the supervisor has finished, forces the stop if the first budget runs out, records the outcome
 * in the journal and exits with code 0. send_runtime_shutdown is the one-shot polite stop, gated
 * on claiming runtime_stopping.
 */
#include "runtime/runtime_exit_shutdown.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "actions/action_journal.h"
#include "actions/native_action.h"
#include "runtime/runtime_process_control.h"
#include "runtime/runtime_stdin.h"
#include "shared/app.h"

namespace quenlark {
namespace {

// With a 100 ms poll, 70 polls give the runtime 7 s to stop on its own and 20 more allow 2 s after
// the forced stop, so longest_exit_stop returns 9 s.
constexpr int kPollsBeforeForcedStop = 70;
constexpr int kPollsAfterForcedStop = 20;

// False when the line could not be written or the slot is poisoned: the stop is then forced.
bool ask_registered_runtime_to_stop(DesktopRuntime& desktop) {
  auto slot = desktop.runtime_slot.lock();
  if (slot.poisoned()) return false;
  if (!slot->has_value()) return true;
  // An empty slot counts as asked, because nothing is registered to stop.
  return write_runtime_line(slot, kRuntimeShutdownLine).has_value();
}

// Whatever launch is registered; a poisoned slot is left alone.
void force_stop_registered_runtime(DesktopRuntime& desktop) {
  auto slot = desktop.runtime_slot.lock();
  if (slot.poisoned() || !slot->has_value()) return;
  (void)stop_runtime_process_group(*std::exchange(*slot, std::nullopt));
}

// A poisoned slot reads as not registered, so the wait does not hang on it.
bool runtime_registered(DesktopRuntime& desktop) {
  auto slot = desktop.runtime_slot.lock();
  return !slot.poisoned() && slot->has_value();
}

// True as soon as `still_running` turns false; false once every poll was followed by a pause.
bool ended_within_polls(int polls, milliseconds interval, const std::function<bool()>& still_running) {
  for (int poll = 0; poll < polls; ++poll) {
    if (!still_running()) return true;
    std::this_thread::sleep_for(interval);
  }
  return false;
}

}  // namespace

milliseconds longest_exit_stop(const Timings& timings) {
  return timings.exit_stop_poll * (kPollsBeforeForcedStop + kPollsAfterForcedStop);
}

void exit_application(App& app, int code) {
  app.begin_quit();
  if (app.windows().request_exit(code)) return;
  // No event loop is left to end the process for us.
  std::fflush(nullptr);
  std::_Exit(code);
}

void send_runtime_shutdown(App& app) {
  // Only the caller that claims runtime_stopping writes the line; every later call returns at
  // once.
  if (!claim_flag(app.desktop().runtime_stopping)) return;
  auto slot = lock_runtime_state(app.desktop());
  if (slot->has_value()) (void)write_runtime_line(slot, kRuntimeShutdownLine);
}

void shutdown_runtime_for_exit(App& app, bool autosave_completed, bool autosave_timed_out) {
  app.begin_quit();
  DesktopRuntime& desktop = app.desktop();
  const milliseconds interval = app.timings().exit_stop_poll;
  // Set directly rather than claimed, so a later send_runtime_shutdown writes nothing and the
  // smoke watcher's loop ends.
  desktop.runtime_stopping = true;
  if (!ask_registered_runtime_to_stop(desktop)) force_stop_registered_runtime(desktop);

  bool stopped = ended_within_polls(kPollsBeforeForcedStop, interval, [&desktop] {
    // Still running while a launch is registered or the supervisor has not finished.
    return runtime_registered(desktop) || desktop.supervisor_running.load();
  });
  if (!stopped) {
    force_stop_registered_runtime(desktop);
    // After the forced stop, only the supervisor is awaited.
    stopped = ended_within_polls(kPollsAfterForcedStop, interval,
                                 [&desktop] { return desktop.supervisor_running.load(); });
  }

  (void)record_action(desktop.action_journal, app.clock(), native_action_type::startup_phase,
                      json{{"status", stopped ? "passed" : "failed"},
                           {"stage", "native_close"},
                           {"autosave_completed", autosave_completed},
                           {"autosave_timed_out", autosave_timed_out},
                           {"runtime_stopped", stopped}});
  // The exit code is 0 even when stopped is false; the journal entry records the failure.
  exit_application(app, 0);
}

}  // namespace quenlark
