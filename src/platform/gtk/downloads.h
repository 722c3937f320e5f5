#pragma once

#include <filesystem>
#include <functional>

#include "platform/page_download.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace quenlark::platform::gtk {

// Saves every download a page starts into `folder` (empty: the user's download folder, created
// when missing), under the name the server suggests, never over anything already there and never
// through a link. The engine writes into a private folder of its own inside `folder`; the file
// comes out under a free name only once it is complete. `ended` hears of each download once its
// file is in place, or once it has failed, with the web view that started it (null when the
// engine no longer knows it); the label is left for it to fill in. What a download cut short by a
// kill leaves is settled by the next start (platform/posix/left_downloads.h).
using DownloadEndHandler = std::function<void(WebKitWebView* view, PageDownloadEnd end)>;
void save_downloads_in(WebKitWebContext* context, std::filesystem::path folder, DownloadEndHandler ended);

// The user's download folder after the XDG rules, else ~/Downloads.
std::filesystem::path user_download_folder();

}  // namespace quenlark::platform::gtk
