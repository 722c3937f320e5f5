// A host of its own for the tests that kill a host and watch what becomes of its children:
// spawns its arguments as a child, prints the child's process id and waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "platform/posix/posix_process_shell.h"

int main(int argc, char** argv) {
  using namespace quenlark::platform;
  if (argc < 2) return 2;
  PosixProcessShell shell(std::chrono::milliseconds(1'000), ContainmentPlace{});
  SpawnRequest request{argv[1], {argv + 2, argv + argc}, {}};
  auto spawned = shell.spawn(request);
  if (!spawned) return 1;
  std::printf("%u\n", spawned->child->pid());
  std::fflush(stdout);
  while (true) ::pause();
}
