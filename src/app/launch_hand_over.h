#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/posix/launch_message.h"

namespace quenlark {

class App;

// Hands the later starts of the program to the running host, each once: on the main thread once
// the host is ready for them, and kept in the order they came until then, so that a start made
// while the host is still starting is not lost and the latest link wins.
class LaunchHandOver {
 public:
  // At most this many starts are kept before the host is ready; past it the oldest goes.
  static constexpr std::size_t max_kept = 16;

  // On the single-instance guard's thread, before a start is told its launch was taken: false
  // once the host has begun to quit or its event loop has ended, as its launch could no longer
  // reach a page.
  bool taking();
  // On the single-instance guard's thread.
  void receive(platform::SecondLaunch launch);
  // On the main thread, once the host has taken its own start's link: the kept starts are
  // applied now, and later ones as they come.
  void open(App& app);
  // Once the host's event loop has ended: nothing more goes to its main thread, and no later
  // start is taken.
  void close();

 private:
  std::mutex mutex_;
  App* app_ = nullptr;
  bool closed_ = false;
  std::vector<platform::SecondLaunch> kept_;
};

}  // namespace quenlark
