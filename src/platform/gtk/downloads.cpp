#include "platform/gtk/downloads.h"

#include <webkit2/webkit2.h>

#include <system_error>

#include "platform/posix/download_staging.h"

namespace quenlark::platform::gtk {

namespace {

struct DownloadSettings {
  std::filesystem::path folder;
  DownloadEndHandler ended;
};

// Why a download failed, kept on it until its end is reported.
constexpr const char* failure_key = "quenlark-download-failure";

void note_failure(WebKitDownload* download, const char* reason) {
  if (!g_object_get_data(G_OBJECT(download), failure_key))
    g_object_set_data(G_OBJECT(download), failure_key, const_cast<char*>(reason));
}

// Where the engine writes a download: a staging folder of its own inside the download folder
// (platform/posix/download_staging.h), whose lock the download holds until it has ended, and the
// name the file is to take once complete.
constexpr const char* staging_key = "quenlark-download-staging";
constexpr const char* suggested_key = "quenlark-download-suggested";

DownloadStaging* staging_of(WebKitDownload* download) {
  return static_cast<DownloadStaging*>(g_object_get_data(G_OBJECT(download), staging_key));
}

gboolean decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
  const auto* settings = static_cast<const DownloadSettings*>(data);
  const auto target = settings->folder.empty() ? user_download_folder() : settings->folder;
  std::error_code error;
  std::filesystem::create_directories(target, error);
  if (error || !std::filesystem::is_directory(target, error)) {
    note_failure(download, kDownloadFolderUnavailable);
    webkit_download_cancel(download);
    return TRUE;
  }
  auto staging = make_download_staging(target);
  if (!staging) {
    note_failure(download, kDownloadNotSaved);
    webkit_download_cancel(download);
    return TRUE;
  }
  const auto destination = staging->path / staged_download_name;
  g_object_set_data_full(G_OBJECT(download), staging_key, new DownloadStaging(std::move(*staging)),
                         [](gpointer kept) { delete static_cast<DownloadStaging*>(kept); });
  g_object_set_data_full(G_OBJECT(download), suggested_key, g_strdup(suggested ? suggested : ""), g_free);
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, destination.c_str());
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError*, gpointer) { note_failure(download, kDownloadNotSaved); }

// The complete file goes into the download folder under a free name, then its private folder
// goes, whatever became of the download.
PageDownloadEnd settle_download(WebKitDownload* download) {
  PageDownloadEnd end;
  DownloadStaging* staging = staging_of(download);
  const auto* suggested = static_cast<const char*>(g_object_get_data(G_OBJECT(download), suggested_key));
  if (const auto* reason = static_cast<const char*>(g_object_get_data(G_OBJECT(download), failure_key))) {
    end.reason = reason;
  } else if (!staging || !suggested) {
    end.reason = kDownloadNotSaved;
  } else {
    auto placed = place_staged_download(staging->path, suggested);
    end.saved = placed.has_value();
    if (placed) end.file_name = placed->filename().string();
    else end.reason = kDownloadNotSaved;
  }
  if (staging) remove_download_staging(std::move(*staging));
  return end;
}

// Comes after `failed` too; only a download that did not fail has its file complete.
void on_download_finished(WebKitDownload* download, gpointer data) {
  const auto* settings = static_cast<const DownloadSettings*>(data);
  PageDownloadEnd end = settle_download(download);
  if (settings->ended) settings->ended(webkit_download_get_web_view(download), std::move(end));
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination), data);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), data);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), data);
}

}  // namespace

std::filesystem::path user_download_folder() {
  if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return folder;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

void save_downloads_in(WebKitWebContext* context, std::filesystem::path folder, DownloadEndHandler ended) {
  auto* kept = new DownloadSettings{std::move(folder), std::move(ended)};
  g_signal_connect_data(context, "download-started", G_CALLBACK(on_download_started), kept,
                        [](gpointer data, GClosure*) { delete static_cast<DownloadSettings*>(data); },
                        GConnectFlags(0));
}

}  // namespace quenlark::platform::gtk
