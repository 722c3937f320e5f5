/*
 * Starts a child that shares the caller's memory, with every signal blocked around the clone, and
 * resets caught signal handlers in the child.
 */
#include "platform/posix/vfork_start.h"

#include <sched.h>
#include <signal.h>

#include <cerrno>

namespace quenlark::platform {

pid_t start_sharing_memory(int (*entry)(void*), void* argument, VforkStack& stack) {
  sigset_t all, kept;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &kept);
  const pid_t pid = ::clone(entry, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, argument);
  // errno is saved first because restoring the mask could overwrite it, and callers read errno
  // when the pid is -1.
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  errno = error;
  return pid;
}

void restore_default_signal_handlers() {
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_DFL || (action.sa_handler == SIG_IGN && signal != SIGPIPE)) continue;
    action = {};
    action.sa_handler = SIG_DFL;
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace quenlark::platform
