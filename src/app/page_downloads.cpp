/*
 * Turns a page download's end into the event sent to the window that started it. A failure is also
 * recorded in diagnostics with an empty payload, so no reason is stored there.
 */
#include "app/page_downloads.h"

#include "diagnostics/diagnostics_store.h"
#include "shared/app.h"

namespace quenlark {

json page_download_payload(const platform::PageDownloadEnd& end) {
  if (end.saved) return json{{"file_name", end.file_name}, {"state", "saved"}};
  return json{{"reason", end.reason}, {"state", "failed"}};
}

void on_page_download_ended(App& app, const platform::PageDownloadEnd& end) {
  if (!end.saved)
    record_diagnostic_event(app.desktop().diagnostics_store, "support", "page_download", "failed", json::object());
  // When that window is gone, the event is dropped, though the failure record stays.
  if (auto window = app.windows().find_window(end.label))
    (void)window->emit(page_download_event, page_download_payload(end));
}

}  // namespace quenlark
