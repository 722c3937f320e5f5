#pragma once

#include <string_view>

#include "core/json.h"
#include "platform/page_download.h"

namespace quenlark {

class App;

// Tells the page that started a download how it ended: {"file_name", "state": "saved"} once the
// file is complete, {"reason", "state": "failed"} when it is not there. A page knows only that
// it handed the file on; whether it was saved is the host's to know.
inline constexpr std::string_view page_download_event = "quenlark-page-download";

json page_download_payload(const platform::PageDownloadEnd& end);

// Sends the event to the page that started the download; a failure is also recorded in the
// diagnostics, so the person's export that never became a file leaves a trace.
void on_page_download_ended(App& app, const platform::PageDownloadEnd& end);

}  // namespace quenlark
