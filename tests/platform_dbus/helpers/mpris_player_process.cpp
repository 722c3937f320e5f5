// A fake media player in a process of its own, so that a test can stop it with SIGSTOP as a
// hung player stops. Arguments: the bus address, the name's suffix (also its desktop entry), the
// playback status and the title. Says "ready" on its standard output once it owns its name,
// then one line for every call it receives, and runs until it is killed.
#include <cstdio>

#include "fake/fake_mpris_player.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  quenlark::fake::MprisPlayerState state;
  state.desktop_entry = argv[2];
  state.playback_status = argv[3];
  state.title = argv[4];
  quenlark::fake::FakeMprisPlayer player(argv[1], argv[2], state);
  if (!player.owned()) return 1;
  std::puts("ready");
  std::fflush(stdout);
  for (std::size_t told = 0;; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    const auto calls = player.calls();
    for (; told < calls.size(); ++told) std::puts(calls[told].c_str());
    std::fflush(stdout);
  }
}
