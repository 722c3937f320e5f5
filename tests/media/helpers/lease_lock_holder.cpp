// Takes the lease lock in the given folder, says "held" on its standard output and keeps the
// lock until it is killed.
#include <unistd.h>

#include <cstdio>

#include "media/lease_store.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const quenlark::LeaseStore store{.directory = argv[1], .lock_wait = std::chrono::milliseconds(5'000),
                                   .process_id = static_cast<std::uint32_t>(::getpid())};
  auto lock = quenlark::acquire_lease_lock(store);
  if (!lock) {
    std::fprintf(stderr, "%s\n", lock.error().c_str());
    return 1;
  }
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  while (true) ::pause();
}
