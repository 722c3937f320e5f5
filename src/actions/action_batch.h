#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "shared/action_journal_state.h"

namespace quenlark {

inline constexpr std::string_view kActionBatchContract = "quenlark.action-batch.v1";
inline constexpr std::size_t kMaxActionsPerBatch = 100;

json to_json(const ActionBatch& batch);

// The runtime reads a batch from this message on its standard input.
json action_batch_control_message(const ActionBatch& batch);

// The message as compact JSON and a line feed, or the sentence that refuses to send it.
Result<std::string> control_line_text(const json& message);

}  // namespace quenlark
