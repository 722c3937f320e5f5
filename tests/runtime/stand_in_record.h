#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.h"

namespace quenlark::test {

// What the stand-in runtimes recorded, one object a line; a line still being written is left out.
inline std::vector<json> read_stand_in_record(const std::filesystem::path& path) {
  std::vector<json> entries;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);)
    if (auto entry = json::parse(line, nullptr, false); !entry.is_discarded()) entries.push_back(std::move(entry));
  return entries;
}

// The lines the stand-ins read on their standard input, in order.
inline std::vector<std::string> stand_in_stdin_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  for (const json& entry : read_stand_in_record(path))
    if (entry.contains("stdin")) lines.push_back(entry["stdin"]);
  return lines;
}

}  // namespace quenlark::test
