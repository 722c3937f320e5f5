#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace quenlark::platform::gtk {

// Saves every download a page starts into `folder` (empty: the user's download folder, created
// when missing), under the name the server suggests, never over an existing file. `failed` hears
// of each download that ends without its file.
void save_downloads_in(WebKitWebContext* context, std::filesystem::path folder, std::function<void()> failed);

// The user's download folder after the XDG rules, else ~/Downloads.
std::filesystem::path user_download_folder();

// A file name in `folder` for `suggested`: only its last component, and "name (n).ext" when
// the name is taken.
std::filesystem::path free_download_path(const std::filesystem::path& folder,
                                         std::string_view suggested);

}  // namespace quenlark::platform::gtk
