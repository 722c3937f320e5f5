#pragma once

#include <string>

#include "core/channel.h"

namespace quenlark {

// The pending save-before-update request: its id and the channel that carries the pages' save
// outcome to the waiting install.
struct UpdateSaveRequest {
  std::string request_id;
  OneShotSender<bool> responder;
};

}  // namespace quenlark
