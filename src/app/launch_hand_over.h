#pragma once

#include <mutex>

#include "platform/posix/launch_message.h"
#include "platform/posix/single_instance.h"

namespace quenlark {

class App;

// Hands the later starts of the program to the running host, each once, on the main thread. A
// start is taken only while the host can act on it and will keep running with its link: from
// the moment the host is ready (its own start's link taken), and not while a close or an update
// may end it (App::keeps_running). Otherwise the start is told to wait, so a host that fails to
// start or ends loses no link that a start was told it took.
class LaunchHandOver {
 public:
  // On the single-instance guard's thread, before a start is told its launch was taken.
  bool takes_launches();
  // On the single-instance guard's thread, for a start that was told its launch was taken.
  void receive(platform::SecondLaunch launch);
  // On the main thread, once the host has taken its own start's link: later starts are taken
  // from now on.
  void open(App& app);
  // Once the host's event loop has ended: nothing more goes to its main thread.
  void close();

 private:
  std::mutex mutex_;
  App* app_ = nullptr;
};

}  // namespace quenlark
