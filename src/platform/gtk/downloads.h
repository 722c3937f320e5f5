#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/page_download.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace quenlark::platform::gtk {

// Saves every download a page starts into `folder` (empty: the user's download folder, created
// when missing), under the name the server suggests, never over an existing file. `ended` hears
// of each download once its file is complete, or once it has failed, with the web view that
// started it (null when the engine no longer knows it); the label is left for it to fill in.
using DownloadEndHandler = std::function<void(WebKitWebView* view, PageDownloadEnd end)>;
void save_downloads_in(WebKitWebContext* context, std::filesystem::path folder, DownloadEndHandler ended);

// The user's download folder after the XDG rules, else ~/Downloads.
std::filesystem::path user_download_folder();

// A file name in `folder` for `suggested`: only its last component, and "name (n).ext" when
// the name is taken.
std::filesystem::path free_download_path(const std::filesystem::path& folder,
                                         std::string_view suggested);

}  // namespace quenlark::platform::gtk
