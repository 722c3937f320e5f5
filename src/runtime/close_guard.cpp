/*
 * Holds back window closes until the pages have saved, through a handshake keyed by one pending
 * request id in the desktop's close_request state. A prevented close, or a tray quit while a
 * window is open, sends that id to every window and starts a deadline task; the pages answer
 * through complete_app_close with the same id. Whichever of the answer and the deadline clears the
 * id first decides the outcome, and the other then finds nothing to act on. A successful save
 * begins the quit and shuts down in a detached task; any other outcome records a blocked close and
 * leaves the host running.
 */
#include "runtime/close_guard.h"

#include "actions/action_journal.h"
#include "core/tasks.h"
#include "diagnostics/diagnostics_store.h"
#include "runtime/flush_request.h"
#include "runtime/runtime_exit_shutdown.h"
#include "shared/app.h"
#include "shared/command_authorization.h"
#include "shared/window_labels.h"

namespace quenlark {
namespace {

constexpr const char* invalid_text = "Quenlark's close request is invalid.";
constexpr const char* expired_text = "Quenlark's close request expired.";

// Logs one step of the handshake under lifecycle/close_flush, with the status as its only detail:
// requested, timed_out, completed or blocked.
void record_close_step(App& app, std::string_view status) {
  record_diagnostic_event(app.desktop().diagnostics_store, "lifecycle", "close_flush", status, json::object());
}

// The journal write's result is dropped, and a blocked close is journalled as a failed startup
// phase. A deadline passes (false, true); a page that reports a failed save passes (false, false).
void record_blocked_close(App& app, bool autosave_completed, bool autosave_timed_out) {
  (void)record_action(app.desktop().action_journal, app.clock(), "runtime.startup.phase",
                      json{{"status", "failed"},
                           {"stage", "native_close_blocked"},
                           {"autosave_completed", autosave_completed},
                           {"autosave_timed_out", autosave_timed_out}});
}

// The pending id, made when none is pending; repeated requests re-send the same one.
std::string pending_close_id(App& app) {
  // Test and create happen under one lock, so two close requests arriving together share one id.
  auto pending = lock_close_request_state(app.desktop());
  if (!pending->has_value()) *pending = new_flush_request_id();
  return **pending;
}

// Clears the pending id when it is still `request_id`; true when it was.
bool clear_close_request(App& app, std::string_view request_id) {
  auto pending = app.desktop().close_request.lock();
  if (pending.poisoned() || *pending != std::optional<std::string>(request_id)) return false;
  pending->reset();
  return true;
}

}  // namespace

platform::CloseDecision on_close_requested(App& app, platform::Window& window,
                                           const platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::close_requested) return platform::CloseDecision::allow;
  DesktopRuntime& desktop = app.desktop();
  const bool stopping = desktop.runtime_stopping.load();
  // The pass is set only for the host's own close of the workspace; a close of the launcher at
  // the same moment must not take it and skip the save.
  const bool allowed = window.label() == runtime_workspace_label && take_flag(desktop.close_allowed);
  if (stopping || allowed) return platform::CloseDecision::allow;
  // Every other close, including a repeat while one is pending, asks the pages again.
  request_app_close(app);
  return platform::CloseDecision::prevent;
}

void install_close_guard(App& app, const std::shared_ptr<platform::Window>& window) {
  // The handler lives inside the window, so it must not keep the window alive itself.
  std::weak_ptr<platform::Window> weak = window;
  // The handler keeps a reference to app, so the app must outlive the window's events.
  window->on_event([&app, weak](const platform::WindowEvent& event) {
    auto guarded = weak.lock();
    // Once the window is gone there is nothing to guard, so the close goes ahead.
    if (!guarded) return platform::CloseDecision::allow;
    return on_close_requested(app, *guarded, event);
  });
}

void request_app_close(App& app) {
  record_close_step(app, "requested");
  const std::string request_id = pending_close_id(app);
  if (!app.windows().emit_all(close_requested_event, to_json(FlushRequest{request_id}))) {
    // No window heard the request, so no deadline is started; the id is dropped so that the next
    // close makes a new one.
    clear_close_request(app, request_id);
    return;
  }
  // One deadline per emitted request; repeats with the same id start more, and only the first to
  // fire finds the id still pending.
  app.tasks().spawn("close deadline", [&app, request_id](std::stop_token stop) {
    close_flush_deadline_task(app, request_id, stop);
  });
}

void catch_up_close_listener(App& app, platform::Window& page, std::uint64_t listener) {
  std::optional<std::string> pending;
  {
    auto state = app.desktop().close_request.lock();
    if (!state.poisoned()) pending = *state;
  }
  if (pending) (void)page.emit_to_listener(close_requested_event, listener, to_json(FlushRequest{*pending}));
}

void close_flush_deadline_task(App& app, std::string request_id, std::stop_token stop) {
  if (!sleep_unless_stopped(stop, app.timings().flush_deadline)) return;
  {
    auto pending = app.desktop().close_request.lock();
    if (!pending.poisoned()) {
      // Already answered, or replaced by a newer request: not a timeout.
      if (*pending != std::optional<std::string>(request_id)) return;
      pending->reset();
    }
  }
  record_close_step(app, "timed_out");
  record_blocked_close(app, false, true);
}

Result<bool> complete_app_close(App& app, const platform::Window& caller, std::string_view request_id,
                                bool flush_succeeded, bool flush_timed_out) {
  // Checks run in this order: caller authority, id form, then a match with the pending id; an
  // answer that arrives after the deadline cleared the id fails as expired.
  if (auto admitted = authorize_command(app, caller); !admitted) return fail(admitted.error());
  if (!has_request_id_form(request_id)) return fail(invalid_text);
  {
    auto pending = app.desktop().close_request.lock();
    if (pending.poisoned()) return fail(unavailable::close_request);
    if (*pending != std::optional<std::string>(request_id)) return fail(expired_text);
    // Before the id goes, so that no later start is taken between the two.
    if (flush_succeeded && !flush_timed_out) app.begin_quit();
    pending->reset();
  }
  if (flush_succeeded && !flush_timed_out) {
    record_close_step(app, "completed");
    app.tasks().spawn("complete close", [&app, flush_succeeded, flush_timed_out](std::stop_token) {
      complete_close_task(app, flush_succeeded, flush_timed_out);
    });
    return true;
  }
  // The id is already gone, so the next close starts a fresh handshake with a new id.
  record_close_step(app, "blocked");
  record_blocked_close(app, flush_succeeded, flush_timed_out);
  return false;
}

void complete_close_task(App& app, bool flush_succeeded, bool flush_timed_out) {
  shutdown_runtime_for_exit(app, flush_succeeded, flush_timed_out);
}

void quit_without_flush_task(App& app) { shutdown_runtime_for_exit(app, false, false); }

void quit_from_tray(App& app) {
  const bool window_open = app.windows().find_window(runtime_workspace_label) ||
                           app.windows().find_window(agent_control_label);
  if (window_open) {
    request_app_close(app);
    return;
  }
  // With no page to ask, the quit starts at once and shutdown is told that no flush happened.
  app.begin_quit();
  app.tasks().spawn("quit without save", [&app](std::stop_token) { quit_without_flush_task(app); });
}

}  // namespace quenlark
