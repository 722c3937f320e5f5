// A fake media player in a process of its own, so that a test can stop it with SIGSTOP as a
// hung player stops. Arguments: the bus address, the name's suffix, the playback status, the
// title, and optionally its desktop entry (the suffix when not given) and the milliseconds it
// takes to answer each call. Says "ready" on its standard output once it owns its name, then
// one line for every call of a player method it receives, and runs until it is killed.
#include <cstdio>
#include <cstdlib>

#include "fake/fake_mpris_player.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) return 2;
  quenlark::fake::MprisPlayerState state;
  state.desktop_entry = argc == 7 ? argv[5] : argv[2];
  state.answer_delay = std::chrono::milliseconds(argc == 7 ? std::atoi(argv[6]) : 0);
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
