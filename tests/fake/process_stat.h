#pragma once

#include <sys/types.h>

#include <string>

#include "core/files.h"

namespace quenlark::test {

// The text of /proc/<pid>/stat, empty when the process is gone. Read without a file stream: a
// process that ends between the open and the read fails the read with ESRCH, which a stream
// would throw.
inline std::string process_stat_text(pid_t pid) {
  return read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
}

}  // namespace quenlark::test
