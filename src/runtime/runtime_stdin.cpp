/*
 * Writes lines to the registered runtime's standard input under the runtime slot lock.
 * relay_control_response turns a control message into line text, then writes it. It fails when the
 * text cannot be built, no runtime is registered, the slot is poisoned or the write fails.
 */
#include "runtime/runtime_stdin.h"

#include "actions/action_batch.h"
#include "shared/app.h"

namespace quenlark {

Status write_runtime_line(const RuntimeSlotGuard& slot, std::string_view line) {
  return (*slot)->child->write_stdin(line);
}

Status relay_control_response(App& app, const json& message) {
  auto line = control_line_text(message);
  if (!line) return fail(line.error());
  auto slot = app.desktop().runtime_slot.lock();
  if (slot.poisoned() || !slot->has_value()) return fail(unavailable::runtime_child);
  if (!write_runtime_line(slot, *line)) return fail("The desktop runtime control response could not be sent.");
  return ok();
}

}  // namespace quenlark
