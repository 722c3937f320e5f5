#pragma once

#include <filesystem>

#include "core/result.h"

namespace quenlark::platform {

// Where the host keeps its files on this desktop.
struct Folders {
  std::filesystem::path local_data;    // per machine: diagnostics, action journal
  std::filesystem::path roaming_data;  // follows the user: window placement, installation id
  std::filesystem::path user_runtime;  // private to the user, for the media lease
  std::filesystem::path executable;    // the host's own program file
};

}  // namespace quenlark::platform
