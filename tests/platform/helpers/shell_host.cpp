// A host of its own for the tests that kill a host and watch what becomes of its children:
// spawns its arguments as a child, prints the child's process id and waits to be killed. With
// --contain=group or --contain=cgroup first, it contains the child as the host contains its
// runtime.
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "platform/posix/posix_process_shell.h"
#include "fake/containment_place.h"

int main(int argc, char** argv) {
  using namespace quenlark::platform;
  int first = 1;
  std::optional<std::string_view> contain;
  if (argc > 1 && std::string_view(argv[1]).starts_with("--contain=")) {
    contain = std::string_view(argv[1]).substr(std::string_view("--contain=").size());
    ++first;
  }
  if (argc <= first) return 2;
  ContainmentPlace place = quenlark::fake::containment_place();
  if (contain == "cgroup") place.cgroup_parent = writable_cgroup_parent();
  PosixProcessShell shell(std::chrono::milliseconds(1'000), place);
  SpawnRequest request{argv[first], {argv + first + 1, argv + argc}, {}};
  auto spawned = shell.spawn(request);
  if (!spawned) return 1;
  std::unique_ptr<ProcessJob> job;
  if (contain) {
    auto contained = shell.contain(*spawned->child);
    if (!contained) return 3;
    job = std::move(*contained);
  }
  std::printf("%u\n", spawned->child->pid());
  std::fflush(stdout);
  while (true) ::pause();
}
