#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <sys/types.h>

namespace quenlark::test {

// The text of /proc/<pid>/stat, empty when the process is gone. Read without a file stream: a
// process that ends between the open and the read fails the read with ESRCH, which a stream
// would throw.
inline std::string process_stat_text(pid_t pid) {
  const int stat = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (stat < 0) return {};
  char buffer[1024];
  const ssize_t got = ::read(stat, buffer, sizeof buffer);
  ::close(stat);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

}  // namespace quenlark::test
