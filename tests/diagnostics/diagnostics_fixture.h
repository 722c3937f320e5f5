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
#include "fake/temporary_tree.h"

namespace quenlark::testing {

using TemporaryDirectory = fake::TemporaryTree;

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
