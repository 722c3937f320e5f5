#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/random.h"
#include "diagnostics/diagnostics_store.h"
#include "fake/manual_clock.h"

namespace quenlark::testing {

// A directory of its own for one test, removed afterwards.
class TemporaryDirectory {
 public:
  TemporaryDirectory()
      : path_(std::filesystem::temp_directory_path() / ("quenlark-diagnostics-" + random_hex(16))) {
    std::filesystem::create_directories(path_);
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  auto content = read_file(path);
  return content ? *content : std::string();
}

inline bool exists(const std::filesystem::path& path) { return std::filesystem::exists(path); }

// A store on a clock that moves only when the test says so.
struct StoreOnManualClock {
  fake::ManualClock clock;
  DiagnosticsStore store{clock.monotonic_now(), clock};
};

// Poisons a lock the way a panic in its holder does.
template <class Guarded>
void poison(Guarded& guarded) {
  try {
    auto guard = guarded.lock();
    throw 0;
  } catch (int) {
  }
}

}  // namespace quenlark::testing
