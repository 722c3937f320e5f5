#include "platform/gtk/downloads.h"

#include <webkit2/webkit2.h>

#include <string>
#include <system_error>

#include "core/files.h"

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
  DownloadEndHandler ended;
};

// Why a download failed, kept on it until its end is reported.
constexpr const char* failure_key = "quenlark-download-failure";

void note_failure(WebKitDownload* download, const char* reason) {
  if (!g_object_get_data(G_OBJECT(download), failure_key))
    g_object_set_data(G_OBJECT(download), failure_key, const_cast<char*>(reason));
}

// Where the engine writes a download: a folder of its own, new and private, inside the download
// folder, so that no name the engine opens was there before it.
constexpr const char* staging_key = "quenlark-download-staging";

const std::filesystem::path* staging_of(WebKitDownload* download) {
  return static_cast<const std::filesystem::path*>(g_object_get_data(G_OBJECT(download), staging_key));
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
  auto staging = make_private_directory(target, ".quenlark-download-");
  if (!staging) {
    note_failure(download, kDownloadNotSaved);
    webkit_download_cancel(download);
    return TRUE;
  }
  g_object_set_data_full(G_OBJECT(download), staging_key, new std::filesystem::path(*staging),
                         [](gpointer path) { delete static_cast<std::filesystem::path*>(path); });
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, (*staging / safe_file_name(suggested ? suggested : "")).c_str());
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError*, gpointer) { note_failure(download, kDownloadNotSaved); }

// The complete file goes into the download folder under a free name, then its private folder
// goes, whatever became of the download.
PageDownloadEnd settle_download(WebKitDownload* download) {
  PageDownloadEnd end;
  const std::filesystem::path* staging = staging_of(download);
  const char* destination = webkit_download_get_destination(download);
  if (const auto* reason = static_cast<const char*>(g_object_get_data(G_OBJECT(download), failure_key))) {
    end.reason = reason;
  } else if (!staging || !destination) {
    end.reason = kDownloadNotSaved;
  } else {
    const std::filesystem::path file(destination);
    auto placed = move_to_free_name(file, staging->parent_path(), file.filename().string());
    end.saved = placed.has_value();
    if (placed) end.file_name = placed->filename().string();
    else end.reason = kDownloadNotSaved;
  }
  if (staging) {
    std::error_code ignored;
    std::filesystem::remove_all(*staging, ignored);
  }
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

Result<std::filesystem::path> move_to_free_name(const std::filesystem::path& file,
                                                const std::filesystem::path& folder,
                                                std::string_view suggested) {
  const std::filesystem::path name = safe_file_name(suggested);
  auto candidate = folder / name;
  for (int n = 1; n <= max_numbered_download_names + 1; ++n) {
    auto moved = rename_if_free(file, candidate);
    if (!moved) return fail(moved.error());
    if (*moved) return candidate;
    candidate = folder / (name.stem().string() + " (" + std::to_string(n) + ")" + name.extension().string());
  }
  return fail("every name for the download is taken");
}

void save_downloads_in(WebKitWebContext* context, std::filesystem::path folder, DownloadEndHandler ended) {
  auto* kept = new DownloadSettings{std::move(folder), std::move(ended)};
  g_signal_connect_data(context, "download-started", G_CALLBACK(on_download_started), kept,
                        [](gpointer data, GClosure*) { delete static_cast<DownloadSettings*>(data); },
                        GConnectFlags(0));
}

}  // namespace quenlark::platform::gtk
