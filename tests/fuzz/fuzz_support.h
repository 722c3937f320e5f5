#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

namespace quenlark::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property of a parser that every input must keep; a broken one is a finding like a crash.
inline void require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

// Memory-backed where the machine has it: the file readers' writers flush to the disk, which
// would otherwise bound the executions to a few dozen a second.
inline std::filesystem::path scratch_base() {
  std::error_code error;
  if (std::filesystem::is_directory("/dev/shm", error)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// One private directory per fuzzing process, for the readers that take files.
inline const std::filesystem::path& scratch_directory() {
  static const std::filesystem::path directory = [] {
    auto path = scratch_base() /
                ("quenlark-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return directory;
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  require(static_cast<bool>(out), "the scratch file can be written");
}

// Splits the input at its first line feed: a second text for the targets that take two.
inline std::pair<std::string_view, std::string_view> split_first_line(std::string_view input) {
  const auto feed = input.find('\n');
  if (feed == std::string_view::npos) return {input, {}};
  return {input.substr(0, feed), input.substr(feed + 1)};
}

}  // namespace quenlark::fuzz
