#pragma once

#include <unistd.h>

#include <cerrno>

// How a child started by fork and exec tells its parent that the exec failed: before exec it
// writes errno to a close-on-exec pipe; a successful exec closes the pipe without a word.
namespace quenlark::platform {

// In the child, between fork and exec: async-signal-safe.
inline void report_exec_error(int report, int error) {
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
}

// In the parent: the errno the child reported, or 0 when the exec succeeded.
inline int read_exec_error(int report) {
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report, &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

}  // namespace quenlark::platform
