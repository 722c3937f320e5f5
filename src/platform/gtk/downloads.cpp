#include "platform/gtk/downloads.h"

#include <webkit2/webkit2.h>

#include <string>
#include <system_error>

namespace quenlark::platform::gtk {

namespace {

std::string safe_file_name(std::string_view suggested) {
  std::string name(suggested);
  if (const auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (name.empty() || name == "." || name == "..") name = "download";
  return name;
}

struct DownloadSettings {
  std::filesystem::path folder;
  std::function<void()> failed;
};

gboolean decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
  const auto* settings = static_cast<const DownloadSettings*>(data);
  const auto target = settings->folder.empty() ? user_download_folder() : settings->folder;
  std::error_code ignored;
  std::filesystem::create_directories(target, ignored);
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download,
                                  free_download_path(target, suggested ? suggested : "").c_str());
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) {
  const auto* settings = static_cast<const DownloadSettings*>(data);
  if (settings->failed) settings->failed();
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination), data);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), data);
}

}  // namespace

std::filesystem::path user_download_folder() {
  if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return folder;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

std::filesystem::path free_download_path(const std::filesystem::path& folder,
                                         std::string_view suggested) {
  const std::filesystem::path name = safe_file_name(suggested);
  auto candidate = folder / name;
  for (int n = 1; std::filesystem::exists(candidate); ++n)
    candidate = folder / (name.stem().string() + " (" + std::to_string(n) + ")" +
                          name.extension().string());
  return candidate;
}

void save_downloads_in(WebKitWebContext* context, std::filesystem::path folder, std::function<void()> failed) {
  auto* kept = new DownloadSettings{std::move(folder), std::move(failed)};
  g_signal_connect_data(context, "download-started", G_CALLBACK(on_download_started), kept,
                        [](gpointer data, GClosure*) { delete static_cast<DownloadSettings*>(data); },
                        GConnectFlags(0));
}

}  // namespace quenlark::platform::gtk
