#pragma once

#include "platform/url_opener.h"

namespace quenlark::platform::gtk {

// Hands the address to the desktop's default application for its scheme through GIO; no shell
// and no command line are involved.
class GioUrlOpener final : public UrlOpener {
 public:
  Status open(std::string_view url) override;
};

}  // namespace quenlark::platform::gtk
