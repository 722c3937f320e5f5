#pragma once

#include <string_view>

#include "core/result.h"

namespace quenlark::platform {

// Hands an address to the desktop's default handler for its scheme (the user's browser for
// https). The address goes to the handler as one argument; no shell ever reads it.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual Status open(std::string_view url) = 0;
};

}  // namespace quenlark::platform
