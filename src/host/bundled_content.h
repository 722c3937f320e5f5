#pragma once

#include <memory>

#include "context/app_context.h"
#include "platform/bundled_content.h"

namespace quenlark {

// Answers the bundled scheme: the host's own pages on the bundled origin, with their completed
// content security policy as a header, and the isolation frame on its own origin, bound to the
// origin of the page that the requesting web view shows. Anything else is not found.
platform::BundledContentHandler bundled_content_handler(std::shared_ptr<const AppContext> context);

// The address of the isolation frame's page.
std::string isolation_frame_url(const AppContext& context);

}  // namespace quenlark
