/*
 * Reports the state a process inherited as JSON: the numbers of its open file descriptors, and its
 * blocked, ignored and caught signal masks. The masks are copied as the text after the colon in
 * /proc/self/status. A key is absent when its line is not found.
 */
#include "inherited_state.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace stand_in {
namespace {

nlohmann::json open_descriptors() {
  nlohmann::json descriptors = nlohmann::json::array();
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return descriptors;
  // The listing's own descriptor was opened by opendir and is left out of the report.
  const int own = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    // Skips the "." and ".." entries.
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) descriptors.push_back(fd);
  }
  ::closedir(listing);
  return descriptors;
}

}  // namespace

nlohmann::json inherited_state() {
  nlohmann::json state{{"descriptors", open_descriptors()}};
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    const auto value = line.find_first_not_of(" \t", colon + 1);
    // A line with nothing after its colon yields an empty string.
    const std::string text = value == std::string::npos ? "" : line.substr(value);
    if (name == "SigBlk") state["blocked"] = text;
    if (name == "SigIgn") state["ignored"] = text;
    if (name == "SigCgt") state["caught"] = text;
  }
  return state;
}

}  // namespace stand_in
