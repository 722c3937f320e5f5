#pragma once

#include <string>

#include "platform/bundled_content.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace quenlark::platform::gtk {

// Serves every request of `scheme` from `handler`, on a worker thread so that large assets do
// not stall the windows. The scheme counts as secure, like https.
void register_bundled_scheme(WebKitWebContext* context, const std::string& scheme,
                             BundledContentHandler handler);

// The label that the window system gave a web view, or empty.
std::string web_view_label(void* web_view);
void set_web_view_label(void* web_view, const std::string& label);

}  // namespace quenlark::platform::gtk
