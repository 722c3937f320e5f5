#include "actions/action_batch.h"

#include "actions/native_action.h"

namespace quenlark {
namespace {

// The runtime reads its standard input in lines of at most this many bytes before the line feed.
constexpr std::size_t kMaxControlLineBytes = 524'288;

}  // namespace

json to_json(const ActionBatch& batch) {
  return json{{"actions", batch.actions}, {"batch_id", batch.batch_id}, {"contract", kActionBatchContract}};
}

json action_batch_control_message(const ActionBatch& batch) {
  return json{{"batch", to_json(batch)},
              {"contract", "quenlark.desktop-runtime-control.v1"},
              {"event", "action_recovery_batch"}};
}

Result<std::string> control_line_text(const json& message) {
  auto text = serialize_compactly(message);
  if (!text) return fail("The desktop runtime control response is invalid.");
  std::string line = std::move(*text);
  if (line.size() > kMaxControlLineBytes)
    return fail("The desktop runtime control response exceeded its boundary.");
  line.push_back('\n');
  return line;
}

}  // namespace quenlark
