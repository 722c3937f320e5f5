#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "diagnostics_fixture.h"
#include "fake/scoped_environment.h"
#include "platform/process_identity.h"
#include "shared/desktop_runtime.h"

namespace quenlark::testing {

// The host state a proof reads, on a clock that moves only when the test says so, with a
// directory of the test's own for the files.
struct ProofHost {
  fake::ManualClock clock;
  DesktopRuntime desktop{clock.monotonic_now(), clock.monotonic_now()};
  TemporaryDirectory directory;
  std::uint32_t pid = platform::current_process_id();
};

// Lets no file of this process grow beyond `bytes` while it lives: a write past the limit fails
// with the system's "file too large" instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  sighandler_t previous_handler_;
};

inline ino_t inode_of(const std::filesystem::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_ino;
}

}  // namespace quenlark::testing

// Proof answers print as what they say when a comparison fails.
namespace tl {
inline void PrintTo(const expected<bool, std::string>& result, std::ostream* out) {
  if (result)
    *out << (*result ? "true" : "false");
  else
    *out << "error \"" << result.error() << "\"";
}
}  // namespace tl
