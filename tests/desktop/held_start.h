#pragma once

#include <elf.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/files.h"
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

// A program started as this test's traced child, stopped before its first instruction with an
// int3 in place of the first byte of one of its functions.
struct TracedStart {
  pid_t pid = 0;
  // Taken before anything can reap the child, so that no signal goes to a reused id.
  std::shared_ptr<FileDescriptor> handle;
  std::uint64_t entry = 0;
  long original = 0;  // the code the int3 replaced

  void kill() const { ::syscall(SYS_pidfd_send_signal, handle->get(), SIGKILL, nullptr, 0); }
  // Ends the child outright and reaps it.
  void end() const {
    kill();
    ::waitpid(pid, nullptr, 0);
  }
};

// Starts `program` traced, with the breakpoint on the function whose mangled name begins with
// `function`. The thread that calls this is the child's tracer: every later ptrace request for
// it must come from that thread.
inline Result<TracedStart> start_traced_at(const std::filesystem::path& program, std::vector<std::string> arguments,
                                           std::vector<std::string> environment, std::string_view function) {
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
  TracedStart started{pid, std::make_shared<FileDescriptor>(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))};
  if (!started.handle->valid()) {
    ::kill(pid, SIGKILL);  // not yet waited for, so still this child
    ::waitpid(pid, nullptr, 0);
    return fail("this machine gives no process handles");
  }
  const auto give_up = [&started](const char* reason) -> Result<TracedStart> {
    started.end();
    return fail(reason);
  };
  int status = 0;
  // The new program stops before its first instruction, loaded but not yet run.
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return give_up("this machine lets no test trace a program");
  const auto base = load_address(pid, program);
  if (!base) return give_up("the program's mapping is not found");
  started.entry = *base + *offset;
  errno = 0;
  started.original = ::ptrace(PTRACE_PEEKTEXT, pid, started.entry, nullptr);
  if (errno != 0) return give_up("the program's code cannot be read");
  if (::ptrace(PTRACE_POKETEXT, pid, started.entry, (started.original & ~0xffL) | 0xcc) != 0)
    return give_up("the program's code cannot be changed");
  return started;
#else
  (void)program, (void)arguments, (void)environment, (void)function;
  return fail("holding a program is written for x86-64 only");
#endif
}

// Lets the traced child run, passing its signals on, until it enters the function; then it is
// stopped there, its registers in `registers`. False when it ended first (it is reaped then).
inline bool run_to_entry(const TracedStart& started, user_regs_struct& registers) {
  int passed_signal = 0;
  while (true) {
    int status = 0;
    if (::ptrace(PTRACE_CONT, started.pid, nullptr, passed_signal) != 0 || ::waitpid(started.pid, &status, 0) != started.pid) {
      started.end();
      return false;
    }
    if (!WIFSTOPPED(status)) return false;  // ended, and reaped by that wait
    passed_signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
    if (passed_signal == 0 && ::ptrace(PTRACE_GETREGS, started.pid, nullptr, &registers) == 0 &&
        registers.rip == started.entry + 1)
      return true;
  }
}

// Starts `program` as this test's traced child, holds it for `hold` when it first enters the
// function whose mangled name begins with `function`, then lets it go on untraced, as if that
// much of its own work had come before. Gives the child's id, or why this machine cannot.
inline Result<pid_t> spawn_held_at(const std::filesystem::path& program, std::vector<std::string> arguments,
                                   std::vector<std::string> environment, std::string_view function,
                                   std::chrono::milliseconds hold) {
  auto started = start_traced_at(program, std::move(arguments), std::move(environment), function);
  if (!started) return fail(started.error());
  user_regs_struct registers{};
  if (!run_to_entry(*started, registers)) return fail("the program ended before it reached the held function");
  std::this_thread::sleep_for(hold);
  registers.rip = started->entry;
  if (::ptrace(PTRACE_POKETEXT, started->pid, started->entry, started->original) != 0 ||
      ::ptrace(PTRACE_SETREGS, started->pid, nullptr, &registers) != 0 ||
      ::ptrace(PTRACE_DETACH, started->pid, nullptr, 0) != 0) {
    started->end();
    return fail("the program could not be let go");
  }
  return started->pid;
}

// Starts `program` traced on a thread of its own (its tracer) and kills it outright (SIGKILL)
// the moment it first enters the function whose mangled name begins with `function`, before
// that function has done anything: as a power cut or a kill at exactly that step would.
class KilledOnEntry {
 public:
  KilledOnEntry(std::filesystem::path program, std::vector<std::string> arguments, std::vector<std::string> environment,
                std::string function)
      : tracer_([this, program = std::move(program), arguments = std::move(arguments),
                 environment = std::move(environment), function = std::move(function)]() mutable {
          auto started = start_traced_at(program, std::move(arguments), std::move(environment), function);
          if (!started) {
            started_.set_value(fail(started.error()));
            return;
          }
          handle_ = started->handle;
          started_.set_value(started->pid);
          user_regs_struct registers{};
          if (!run_to_entry(*started, registers)) return;
          started->end();
          killed_.store(true);
        }) {}
  ~KilledOnEntry() {
    // A program that never got there is ended here; the tracer then sees it go.
    if (started_future_.valid()) started_future_.wait();
    if (handle_) ::syscall(SYS_pidfd_send_signal, handle_->get(), SIGKILL, nullptr, 0);
    tracer_.join();
  }
  KilledOnEntry(const KilledOnEntry&) = delete;
  KilledOnEntry& operator=(const KilledOnEntry&) = delete;

  // The child's id once it is started, or why it cannot be.
  Result<pid_t> started() { return started_future_.get(); }
  // True once the program was killed at the function's entry (and reaped), within `limit`.
  bool killed_within(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!killed_.load()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  std::promise<Result<pid_t>> started_;
  std::future<Result<pid_t>> started_future_ = started_.get_future();
  std::shared_ptr<FileDescriptor> handle_;  // set before `started_` is
  std::atomic<bool> killed_{false};
  std::thread tracer_;
};

}  // namespace quenlark::test
