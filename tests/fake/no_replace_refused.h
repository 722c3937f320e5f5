#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quenlark::fake {

// Makes the calling process, and every process it later starts, live on a file system that
// cannot rename without replacing: renameat2(2) with RENAME_NOREPLACE fails with EINVAL, as on
// some network and FUSE file systems. With `kill_at_unlink`, the process is also killed outright
// (SIGSYS) the moment it first removes a name through unlinkat(2): a move's fallback does that
// right after its link. Only system calls, so that a child may call it between fork and exec.
inline bool refuse_renames_without_replacing(bool kill_at_unlink) {
#if defined(__x86_64__)
  constexpr std::uint32_t rename_noreplace = 1;
  // The low half of the fifth argument on a little-endian machine.
  constexpr std::uint32_t flags_at = offsetof(struct seccomp_data, args) + 4 * sizeof(std::uint64_t);
  const std::uint32_t at_unlink = kill_at_unlink ? SECCOMP_RET_KILL_PROCESS : SECCOMP_RET_ALLOW;
  struct sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlinkat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, at_unlink),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags_at),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, rename_noreplace, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog filter = {static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
#else
  (void)kill_at_unlink;
  return false;
#endif
}

}  // namespace quenlark::fake
