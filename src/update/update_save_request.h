#pragma once

#include <string>

#include "core/channel.h"

namespace quenlark {

// The pages' answer to a save request before an update.
struct UpdateFlushAnswer {
  bool flush_succeeded = false;
  bool flush_timed_out = false;
};

// The pending save-before-update request: its id and the channel that carries the answer.
struct UpdateSaveRequest {
  std::string request_id;
  OneShotSender<UpdateFlushAnswer> answer;
};

}  // namespace quenlark
