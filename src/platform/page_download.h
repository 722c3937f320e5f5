#pragma once

#include <functional>
#include <string>

namespace quenlark::platform {

// How a download that a page started ended: its file complete in the download folder, or not
// there at all.
struct PageDownloadEnd {
  std::string label;      // the window whose page started it
  bool saved = false;
  std::string file_name;  // the name it was saved under, when saved
  std::string reason;     // a sentence for the person, when not
};

using PageDownloadHandler = std::function<void(const PageDownloadEnd&)>;

inline constexpr const char* kDownloadFolderUnavailable = "The download folder could not be created.";
inline constexpr const char* kDownloadNotSaved = "The file could not be saved to the download folder.";

}  // namespace quenlark::platform
