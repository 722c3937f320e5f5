#pragma once

#include <elf.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quenlark::test {

// Files that the system will not run as programs, as a packaged runtime might be broken.
enum class Unrunnable { script, other_machine, missing_loader };

inline const char* name_of(Unrunnable kind) {
  switch (kind) {
    case Unrunnable::script: return "a script";
    case Unrunnable::other_machine: return "a program for another machine";
    case Unrunnable::missing_loader: return "a program whose loader is missing";
  }
  return "";
}

// Writes one such file, executable, as `path`. The two programs are copies of a program of this
// machine with one thing changed: the machine its header names, or the loader it asks for.
inline void write_unrunnable_program(const std::filesystem::path& path, Unrunnable kind) {
  std::string bytes;
  if (kind == Unrunnable::script) {
    bytes = "#!/bin/sh\nexit 0\n";
  } else {
    std::ifstream program("/bin/true", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(program), {});
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (kind == Unrunnable::other_machine) {
      header.e_machine = EM_M32;
      std::memcpy(bytes.data(), &header, sizeof header);
    } else {
      for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, bytes.data() + header.e_phoff + i * header.e_phentsize, sizeof segment);
        if (segment.p_type != PT_INTERP) continue;
        const std::string missing = "/nonexistent/ld.so";
        std::memset(bytes.data() + segment.p_offset, 0, segment.p_filesz);
        std::memcpy(bytes.data() + segment.p_offset, missing.data(), missing.size());
      }
    }
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), 0700);
}

}  // namespace quenlark::test
