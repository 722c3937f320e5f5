/*
 * Coordinates a final project save before an update installs. request_update_flush puts one
 * pending request, holding a one-shot responder, in the shared update_save_request slot, emits the
 * flush event to every window, and waits for an answer until the flush deadline or a stop.
 * complete_update_flush, called by a window, takes the request out of the slot under the lock when
 * the id matches, and sends the result through the responder. The slot is emptied by whichever
 * side finishes, so a new request can be published only after the pending one is answered,
 * abandoned or withdrawn.
 */
#include "update/save_before_update.h"

#include "diagnostics/diagnostics_store.h"
#include "runtime/flush_request.h"
#include "shared/app.h"
#include "shared/command_authorization.h"

namespace quenlark {
namespace {

constexpr const char* already_preparing_text = "Quenlark is already preparing an update.";
constexpr const char* request_failed_text = "Quenlark could not request a final project save.";
constexpr const char* save_failed_text =
    "Quenlark could not save your latest changes. Resolve the save error, then retry the update.";
constexpr const char* invalid_text = "Quenlark's update save request is invalid.";
constexpr const char* expired_text = "Quenlark's update save request expired.";

void record_flush_step(App& app, std::string_view status) {
  record_diagnostic_event(app.desktop().diagnostics_store, "update", "project_flush", status, json::object());
}

// Publishes the pending request; only one may wait at a time.
Status publish_request(App& app, std::string request_id, OneShotSender<bool> responder) {
  // A poisoned lock reports the save as unavailable rather than trusting the slot's contents.
  auto slot = app.desktop().update_save_request.lock();
  if (slot.poisoned()) return fail(unavailable::update_save);
  // A second request while one is pending fails, instead of replacing the first responder.
  if (slot->has_value()) return fail(already_preparing_text);
  slot->emplace(UpdateSaveRequest{std::move(request_id), std::move(responder)});
  return ok();
}

}  // namespace

std::string updater_stopped_waiting_error() { return "Quenlark's updater stopped waiting for the save."; }

Status request_update_flush(App& app, std::stop_token stop) {
  record_flush_step(app, "requested");
  const std::string request_id = new_flush_request_id();
  auto [responder, answer] = make_one_shot<bool>();
  if (auto published = publish_request(app, request_id, std::move(responder)); !published) return published;

  if (!app.windows().emit_all(update_flush_requested_event, to_json(FlushRequest{request_id}))) {
    // If no window could be asked, the request just published is withdrawn, so a later attempt can
    // publish its own.
    clear_update_save_request(app, request_id);
    return fail(request_failed_text);
  }
  const auto outcome = answer.receive_for(app.timings().flush_deadline, stop);
  // A failed outcome covers both the deadline and a stop; an answer of false is handled the same
  // as no answer.
  if (outcome && *outcome.value) {
    record_flush_step(app, "completed");
    return ok();
  }
  // A late answer now finds the updater gone, then nothing at all.
  { auto closed = std::move(answer); }
  record_flush_step(app, "blocked");
  // The slot is cleared only if it still holds this id; a request a window has already taken is
  // left alone.
  clear_update_save_request(app, request_id);
  return fail(save_failed_text);
}

Result<bool> complete_update_flush(App& app, const platform::Window& caller, std::string_view request_id,
                                   bool flush_succeeded, bool flush_timed_out) {
  if (auto admitted = authorize_command(app, caller); !admitted) return fail(admitted.error());
  if (!has_request_id_form(request_id)) return fail(invalid_text);
  std::optional<UpdateSaveRequest> taken;
  {
    auto slot = app.desktop().update_save_request.lock();
    if (slot.poisoned()) return fail(unavailable::update_save);
    // An empty slot or a different id means this answer's request was already answered, abandoned
    // or replaced.
    if (!slot->has_value() || (*slot)->request_id != request_id) return fail(expired_text);
    taken = std::move(*slot);
    // The request is removed while locked, so only one window's answer can reach the responder;
    // the send happens after the lock is released.
    slot->reset();
  }
  // A timed-out flush counts as failed even when flush_succeeded is true.
  if (!std::move(taken->responder).send(flush_succeeded && !flush_timed_out))
    return fail(updater_stopped_waiting_error());
  return true;
}

void clear_update_save_request(App& app, std::string_view request_id) {
  auto slot = app.desktop().update_save_request.lock();
  if (slot.poisoned()) return;
  if (slot->has_value() && (*slot)->request_id == request_id) slot->reset();
}

}  // namespace quenlark
