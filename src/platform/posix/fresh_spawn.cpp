#include "platform/posix/fresh_spawn.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quenlark::platform {
namespace {

// sigfillset leaves out the two signals the C library keeps for itself (32 and 33), and
// posix_spawn then sets them to SIG_IGN in the new process, which keeps them ignored past its
// exec. A signal set is the kernel's mask, signal n at bit n - 1, so they are added directly.
void add_c_library_signals(sigset_t& set) {
  std::uint64_t first_signals = 0;
  std::memcpy(&first_signals, &set, sizeof first_signals);
  first_signals |= (std::uint64_t{1} << 31) | (std::uint64_t{1} << 32);
  std::memcpy(&set, &first_signals, sizeof first_signals);
}

}  // namespace

FreshSpawn::FreshSpawn(int first_free) : first_free_(first_free) {
  ::posix_spawn_file_actions_init(&actions_);
  ::posix_spawnattr_init(&attributes_);
  sigset_t every, none;
  ::sigfillset(&every);
  add_c_library_signals(every);
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attributes_, &every);
  ::posix_spawnattr_setsigmask(&attributes_, &none);
  ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

FreshSpawn::~FreshSpawn() {
  ::posix_spawn_file_actions_destroy(&actions_);
  ::posix_spawnattr_destroy(&attributes_);
}

// Each source is first lifted above every place, so that placing one never overwrites another's
// source.
int FreshSpawn::place(int source, int target) {
  FileDescriptor lifted(::fcntl(source, F_DUPFD_CLOEXEC, first_free_));
  if (!lifted.valid()) return errno;
  if (const int error = ::posix_spawn_file_actions_adddup2(&actions_, lifted.get(), target); error != 0) return error;
  lifted_.push_back(std::move(lifted));
  return 0;
}

tl::expected<pid_t, int> FreshSpawn::start(const char* program, char* const* arguments, char* const* environment) {
  if (const int error = ::posix_spawn_file_actions_addclosefrom_np(&actions_, first_free_); error != 0)
    return tl::unexpected(error);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, program, &actions_, &attributes_, arguments, environment);
  // The new program holds its own copies now; the host's would keep each of its pipes and sockets
  // open past the program's end, and the host would never see that end.
  lifted_.clear();
  if (error != 0) return tl::unexpected(error);
  return pid;
}

std::vector<char*> exec_list(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace quenlark::platform
