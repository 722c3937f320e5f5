/*
 * Runs one supervisor task as a loop of steps, each returning the next `Next` value: launch an
 * attempt, watch its events until the runtime is gone, then relaunch or end. `RuntimeSupervisor`
 * holds what carries across steps, and `DesktopRuntime` holds what other threads share with the
 * task: the registered child slot, the `runtime_stopping`, `restart_requested` and
 * `supervisor_running` flags, and the journal and diagnostics stores. Every wait takes the host's
 * stop token, so a host exit ends the task from any step. `RunningFlag` clears
 * `supervisor_running` however the task ends.
 */
#include "runtime/runtime_supervisor.h"

#include <exception>
#include <limits>
#include <optional>

#include "actions/action_journal.h"
#include "actions/native_action.h"
#include "core/tasks.h"
#include "diagnostics/diagnostics_store.h"
#include "runtime/launch_security_records.h"
#include "runtime/return_to_launcher.h"
#include "runtime/runtime_containment.h"
#include "runtime/runtime_launch_command.h"
#include "runtime/runtime_line.h"
#include "runtime/runtime_page_events.h"
#include "runtime/runtime_process_control.h"
#include "runtime/runtime_ready_path.h"
#include "runtime/runtime_supervisor_state.h"
#include "shared/app.h"

namespace quenlark {
namespace {

using platform::ProcessEventKind;

// Where the task goes after each of its steps.
enum class Next { attempt_start, runtime_gone, end_of_task, host_ending };

// The journal result is dropped, so a failed journal write does not hold up a launch.
void record_startup_phase(App& app, json body) {
  (void)record_action(app.desktop().action_journal, app.clock(), native_action_type::startup_phase, std::move(body));
}

// The part of the runtime's boundary that failed, named in the diagnostics log with why.
void record_containment_fault(DiagnosticsStore& store, const platform::ContainmentFault& fault) {
  // Each optional field of the fault is added only when it is set, so absent values do not appear
  // as nulls.
  json details{{"part", fault.part}, {"reason", fault.reason}};
  if (fault.os_error) details["os_error"] = *fault.os_error;
  if (fault.exit_code) details["exit_code"] = *fault.exit_code;
  if (fault.signal) details["signal"] = *fault.signal;
  record_diagnostic_event(store, "runtime", "containment", "failed", std::move(details));
}

// `fetch_add` returns the value before the increment, so a counter at 0 yields 1; a counter at the
// maximum wraps to 0, which maps to the maximum, so 0 is never handed out.
std::uint64_t draw_launch_generation(DesktopRuntime& desktop) {
  const std::uint64_t generation = desktop.launch_generation.fetch_add(1) + 1;
  return generation == 0 ? std::numeric_limits<std::uint64_t>::max() : generation;
}

// Clears `supervisor_running` once, for the task that set it: at its end, before the
// exhaustion report, or when a panic ends it on the way, so that a later start is not refused.
class RunningFlag {
 public:
  explicit RunningFlag(DesktopRuntime& desktop) : desktop_(desktop) {}
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;
  ~RunningFlag() { clear(); }
  void clear() {
    if (std::exchange(held_, false)) desktop_.supervisor_running.store(false);
  }

 private:
  DesktopRuntime& desktop_;
  // True from construction, because the task owns the flag that its starter set, and `clear`
  // resets it only once.
  bool held_ = true;
};

class SupervisorTask {
 public:
  SupervisorTask(App& app, std::filesystem::path resource_root, std::stop_token stop)
      : state_{app, std::move(resource_root)}, stop_(std::move(stop)), running_(app.desktop()) {}

  // Only `end_of_task` and `host_ending` leave the loop; every other step hands back the next step
  // to run.
  void run() {
    Next next = Next::attempt_start;
    while (true) {
      switch (next) {
        case Next::attempt_start: next = start_attempt(); break;
        case Next::runtime_gone: next = runtime_gone(); break;
        case Next::end_of_task: return end_of_task();
        case Next::host_ending: return;
      }
    }
  }

 private:
  App& app() { return state_.app; }
  DesktopRuntime& desktop() { return state_.app.desktop(); }
  const std::string& agent() const { return state_.launch_agent; }

  void emit(std::string_view event, json payload) { emit_runtime_event(app(), event, std::move(payload)); }

  // False when the host began to end during the pause.
  bool pause(std::chrono::milliseconds duration) { return sleep_unless_stopped(stop_, duration); }

  // The pause grows with the attempt: after attempt 2 fails it lasts two `relaunch_pause_unit`s.
  // After the last attempt, the task ends without pausing.
  Next back_off_then_retry() {
    if (state_.attempt >= kRuntimeLaunchAttempts) return Next::end_of_task;
    if (!pause(app().timings().relaunch_pause_unit * state_.attempt)) return Next::host_ending;
    return Next::attempt_start;
  }

  Next start_attempt() {
    // The previous launch's event channel and any partial output line are dropped, so nothing from
    // an earlier runtime is read as this one's.
    state_.runtime_events.reset();
    state_.stdout_pending.clear();
    if (desktop().runtime_stopping.load()) return Next::end_of_task;
    // A restart asked for while no runtime ran is met by this launch; left set, it would make
    // the end of this runtime, however much later, pass for the requested one.
    if (take_flag(desktop().restart_requested)) {
      // Starting again from 0 gives the requested restart all three attempts, and the error is
      // reset so an older failure is not reported for it.
      state_.attempt = 0;
      state_.last_error = kRuntimeStoppedUnexpectedly;
    }
    if (state_.attempt >= kRuntimeLaunchAttempts) return Next::end_of_task;
    ++state_.attempt;
    record_startup_phase(app(), json{{"status", "started"}, {"stage", "runtime_spawn"}, {"attempt", state_.attempt}});
    // Copied under the lock, so the agent named in this attempt's errors stays the one launched,
    // even if the request changes meanwhile.
    state_.launch_agent = *lock_requested_agent_state(desktop());
    emit(state_.attempt == 1 ? "starting" : "restarting",
         json{{"attempt", state_.attempt}, {"stage", "starting_runtime"}});

    auto plan = prepare_runtime_launch(app().folders().executable);
    // A policy failure ends the task at once, with no retry, since another attempt would meet the
    // same policy.
    if (!plan) {
      state_.last_error = agent() + "'s private workspace failed native runtime policy: " + plan.error();
      return Next::end_of_task;
    }
    state_.launch_plan = std::move(*plan);
    state_.binding_json = write_runtime_artifact_binding(state_.launch_plan.binding);

    // Failures from here up to registration back off and retry, because they may pass on a later
    // attempt.
    auto spawned =
        app().processes().spawn_contained(runtime_spawn_request(state_.launch_plan, agent(), state_.resource_root));
    if (!spawned) {
      const auto& failure = spawned.error();
      if (failure.containment) {
        record_containment_fault(desktop().diagnostics_store, *failure.containment);
        state_.last_error = agent() + "'s private workspace could not be contained: " + failure.sentence;
      } else {
        state_.last_error = agent() + "'s private workspace could not start: " + failure.sentence;
      }
      return back_off_then_retry();
    }
    // The events channel is kept before containment is checked, so the stored channel is the one
    // the spawned child feeds.
    state_.runtime_events = spawned->events;
    const std::uint64_t generation = draw_launch_generation(desktop());
    auto runtime = contain_runtime_process(app().processes(), spawned->child, generation);
    if (!runtime) {
      state_.last_error = agent() + "'s private workspace could not be contained: " + runtime.error();
      return back_off_then_retry();
    }
    // A changed workspace stops the contained process group and ends the task without a retry,
    // because the unchanged check failed after launch.
    if (auto unchanged = verify_runtime_unchanged(state_.launch_plan); !unchanged) {
      (void)stop_runtime_process_group(std::move(*runtime));
      state_.last_error = agent() + "'s private workspace changed during native launch: " + unchanged.error();
      return Next::end_of_task;
    }
    // From here the child sits in the shared slot, where `stop_for_failure`, `runtime_gone` and
    // update stops take it out under the lock.
    register_runtime_child(desktop(), std::move(*runtime));
    state_.attested = false;
    state_.exited = false;
    return watch_runtime();
  }

  // Each event is looked at only while the host is not ending: a runtime can queue events
  // faster than they are handled, and none of them may hold up the host's exit.
  Next watch_runtime() {
    while (true) {
      if (stop_.stop_requested()) return Next::host_ending;
      // Until `attested` is set, each wait is bounded by `runtime_event_wait`; after that the task
      // waits with no limit for the next event.
      auto received = state_.attested ? state_.runtime_events->receive(stop_)
                                      : state_.runtime_events->receive_for(app().timings().runtime_event_wait, stop_);
      switch (received.status) {
        case ReceiveStatus::stopped: return Next::host_ending;
        case ReceiveStatus::closed: return Next::runtime_gone;
        case ReceiveStatus::timed_out:
          return stop_for_failure("The private workspace did not attest its runtime before launch.");
        case ReceiveStatus::value: break;
      }
      platform::ProcessEvent& event = *received.value;
      switch (event.kind) {
        case ProcessEventKind::stderr_chunk:
          record_sidecar_stderr(desktop().diagnostics_store, event.data);
          break;
        case ProcessEventKind::error:
          record_sidecar_stderr(desktop().diagnostics_store, event.data);
          // An error event only records the message; the runtime's end still comes as a close or a
          // termination.
          state_.last_error = "Fabrin runtime: " + event.data;
          break;
        // `exited` marks a real end, which earns a pause and a restart notice in `runtime_gone`.
        case ProcessEventKind::terminated:
          state_.exited = true;
          return Next::runtime_gone;
        case ProcessEventKind::stdout_chunk:
          if (auto gone = read_standard_output(event.data)) return *gone;
          break;
      }
    }
  }

  // Consumes every complete line; the task goes on waiting unless a line or the boundary ends
  // this runtime.
  std::optional<Next> read_standard_output(const std::string& chunk) {
    // `append` refuses a chunk that would push the pending output past its boundary, and that ends
    // the runtime.
    if (!state_.stdout_pending.append(chunk))
      return stop_for_failure("The private workspace exceeded its native output boundary.");
    while (auto text = state_.stdout_pending.next_line()) {
      if (stop_.stop_requested()) return Next::host_ending;
      auto line = parse_runtime_line(*text);
      // Lines that do not parse are skipped, and the lines after them are still read.
      if (!line) continue;
      if (auto gone = handle_line(*line)) return gone;
    }
    return std::nullopt;
  }

  std::optional<Next> handle_line(const RuntimeLine& line) {
    switch (line.event) {
      case RuntimeLineEvent::ready:
        // Any outcome other than `go_on` is treated as bad launch evidence and stops the runtime.
        if (handle_ready_line(state_, line) == ReadyOutcome::go_on) return std::nullopt;
        return stop_for_failure("The private workspace returned invalid or stale runtime launch evidence.");
      case RuntimeLineEvent::fatal:
        // A fatal line only records its message, which is kept as `last_error` until the runtime
        // actually ends.
        if (line.message) state_.last_error = *line.message;
        return std::nullopt;
      case RuntimeLineEvent::stopping:
      case RuntimeLineEvent::recovering:
      case RuntimeLineEvent::recovered:
        emit(runtime_line_event_name(line.event), line.object);
        return std::nullopt;
      case RuntimeLineEvent::action_recovery_ack:
        // The ack commits a batch only when it names one; a commit failure is ignored.
        if (line.batch_id) (void)commit_action_batch(desktop().action_journal, *line.batch_id);
        return std::nullopt;
      case RuntimeLineEvent::action_recovery_nack:
        (void)record_action(desktop().action_journal, app().clock(), native_action_type::recovery_attempted,
                            json{{"status", "failed"}, {"stage", "sqlite_transfer"}});
        return std::nullopt;
    }
    return std::nullopt;
  }

  Next stop_for_failure(std::string error) {
    state_.last_error = std::move(error);
    {
      auto slot = lock_runtime_state(desktop());
      // The process group is stopped while the slot is locked, so no other thread can take the
      // same child at the same time.
      if (slot->has_value()) (void)stop_runtime_process_group(std::move(**slot));
      slot->reset();
    }
    // Setting `exited` makes `runtime_gone` treat the forced stop as an exit, so it pauses before
    // a relaunch instead of launching at once.
    state_.exited = true;
    state_.stdout_pending.clear();
    return Next::runtime_gone;
  }

  Next runtime_gone() {
    {
      // `released` is declared before the lock, so the child it holds is destroyed only after the
      // slot lock is released.
      std::optional<RuntimeChild> released;
      auto slot = lock_runtime_state(desktop());
      released = std::exchange(*slot, std::nullopt);
    }
    // An orderly stop ends the task here, before any restart request is honoured.
    if (desktop().runtime_stopping.load()) return Next::end_of_task;
    if (take_flag(desktop().restart_requested)) {
      state_.attempt = 0;
      state_.last_error = kRuntimeStoppedUnexpectedly;
      return Next::attempt_start;
    }
    // A channel that closes without a termination event relaunches with no pause. An exhausted
    // count also goes to `attempt_start`, which then ends the task.
    if (!state_.exited || state_.attempt >= kRuntimeLaunchAttempts) return Next::attempt_start;
    return_to_launcher(app());
    // After attempt 1, the notice announces attempt 2, and the pause lasts one
    // `relaunch_pause_unit`.
    emit("restarting", json{{"attempt", state_.attempt + 1}, {"message", state_.last_error}});
    if (!pause(app().timings().relaunch_pause_unit * state_.attempt)) return Next::host_ending;
    return Next::attempt_start;
  }

  void end_of_task() {
    // The flag is cleared before the report pause, so a start asked for during that pause is not
    // refused.
    running_.clear();
    // An orderly stop ends silently, with no exhaustion report.
    if (desktop().runtime_stopping.load()) return;
    record_startup_phase(app(), json{{"status", "failed"},
                                     {"stage", "supervisor_exhausted"},
                                     {"attempt", state_.attempt},
                                     {"reason", "runtime_start_failed"}});
    return_to_launcher(app());
    // If the host begins to end during the pause, no fatal event is emitted.
    if (!pause(app().timings().exhaustion_report_pause)) return;
    emit("fatal", json{{"message", state_.last_error}, {"can_retry", true}});
  }

  RuntimeSupervisor state_;
  std::stop_token stop_;
  RunningFlag running_;
};

}  // namespace

// Blocks until the task ends; the task's state lives only for this call.
void supervise_runtime_task(App& app, std::filesystem::path resource_root, std::stop_token stop) {
  SupervisorTask(app, std::move(resource_root), std::move(stop)).run();
}

}  // namespace quenlark
