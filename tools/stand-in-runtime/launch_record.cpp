/*
 * Counts the launches already in the record file when constructed, then appends every later entry
 * stamped with that count; with no path it neither reads nor writes.
 */
#include "launch_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace stand_in {

LaunchRecord::LaunchRecord(std::optional<std::string> path) : path_(std::move(path)) {
  if (!path_) return;
  std::ifstream file(*path_);
  for (std::string line; std::getline(file, line);) {
    const auto entry = nlohmann::json::parse(line, nullptr, false);
    // Only launch entries carry "arguments"; lines that fail to parse become discarded values,
    // since parse is told not to throw.
    if (entry.is_object() && entry.contains("arguments")) ++launch_;
  }
}

void LaunchRecord::append(nlohmann::json entry) const {
  if (!path_) return;
  entry["launch"] = launch_;
  const std::string line = entry.dump() + "\n";
  // One write per entry on an appending descriptor keeps entries whole.
  const int fd = ::open(path_->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace stand_in
