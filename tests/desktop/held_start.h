#pragma once

#include <elf.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"

namespace quenlark::test {

// The address of the function whose mangled name begins with `prefix` in the position-
// independent executable `program`, counted from where the file is loaded; nothing when its
// symbols do not say.
inline std::optional<std::uint64_t> function_offset(const std::filesystem::path& program, std::string_view prefix) {
  std::ifstream file(program, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (image.size() < sizeof(Elf64_Ehdr)) return std::nullopt;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  if (header->e_type != ET_DYN || header->e_shoff + std::uint64_t{header->e_shnum} * sizeof(Elf64_Shdr) > image.size())
    return std::nullopt;
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
  for (int index = 0; index < header->e_shnum; ++index) {
    const Elf64_Shdr& table = sections[index];
    if (table.sh_type != SHT_SYMTAB || table.sh_link >= header->e_shnum) continue;
    const Elf64_Shdr& names = sections[table.sh_link];
    if (table.sh_offset + table.sh_size > image.size() || names.sh_offset + names.sh_size > image.size()) continue;
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image.data() + table.sh_offset);
    for (std::size_t at = 0; at < table.sh_size / sizeof(Elf64_Sym); ++at) {
      const Elf64_Sym& symbol = symbols[at];
      if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_value == 0 || symbol.st_name >= names.sh_size) continue;
      const std::string_view name(image.data() + names.sh_offset + symbol.st_name);
      // Not a part the compiler split off, such as "name.cold".
      if (name.starts_with(prefix) && name.find('.') == std::string_view::npos) return symbol.st_value;
    }
  }
  return std::nullopt;
}

// What execve takes of `words`: a pointer to each, then a null pointer.
inline std::vector<char*> word_pointers(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (auto& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Where process `pid` has `program` loaded: the start of its first mapping of that file.
inline std::optional<std::uint64_t> load_address(pid_t pid, const std::filesystem::path& program) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const std::string wanted = std::filesystem::canonical(program).string();
  for (std::string line; std::getline(maps, line);) {
    if (!line.ends_with(" " + wanted)) continue;
    return std::stoull(line.substr(0, line.find('-')), nullptr, 16);
  }
  return std::nullopt;
}

// Starts `program` as this test's traced child, holds it for `hold` when it first enters the
// function whose mangled name begins with `function`, then lets it go on untraced, as if that
// much of its own work had come before. Gives the child's id, or why this machine cannot.
inline Result<pid_t> spawn_held_at(const std::filesystem::path& program, std::vector<std::string> arguments,
                                   std::vector<std::string> environment, std::string_view function,
                                   std::chrono::milliseconds hold) {
#if defined(__x86_64__)
  // On x86-64, the ELF file names an executable's functions with their mangled names.
  const auto offset = function_offset(program, function);
  if (!offset) return fail("the program's symbols do not name " + std::string(function));
  const auto argv = word_pointers(arguments);
  const auto envp = word_pointers(environment);

  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) return fail("the program could not be started");
  const auto give_up = [pid](const char* reason) -> Result<pid_t> {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(reason);
  };
  int status = 0;
  // The new program stops before its first instruction, loaded but not yet run.
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return give_up("this machine lets no test trace a program");
  const auto base = load_address(pid, program);
  if (!base) return give_up("the program's mapping is not found");
  const std::uint64_t entry = *base + *offset;
  errno = 0;
  const long original = ::ptrace(PTRACE_PEEKTEXT, pid, entry, nullptr);
  if (errno != 0) return give_up("the program's code cannot be read");
  // An int3 in place of the function's first byte.
  if (::ptrace(PTRACE_POKETEXT, pid, entry, (original & ~0xffL) | 0xcc) != 0)
    return give_up("the program's code cannot be changed");

  int passed_signal = 0;
  while (true) {
    if (::ptrace(PTRACE_CONT, pid, nullptr, passed_signal) != 0 || ::waitpid(pid, &status, 0) != pid ||
        !WIFSTOPPED(status))
      return give_up("the program ended before it reached the held function");
    passed_signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
    user_regs_struct registers{};
    if (passed_signal != 0 || ::ptrace(PTRACE_GETREGS, pid, nullptr, &registers) != 0 || registers.rip != entry + 1)
      continue;
    std::this_thread::sleep_for(hold);
    registers.rip = entry;
    if (::ptrace(PTRACE_POKETEXT, pid, entry, original) != 0 || ::ptrace(PTRACE_SETREGS, pid, nullptr, &registers) != 0 ||
        ::ptrace(PTRACE_DETACH, pid, nullptr, 0) != 0)
      return give_up("the program could not be let go");
    return pid;
  }
#else
  (void)program, (void)arguments, (void)environment, (void)function, (void)hold;
  return fail("holding a program is written for x86-64 only");
#endif
}

}  // namespace quenlark::test
