#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/main_thread.h"

namespace quenlark {

// A plain work-queue loop: the main thread of builds and tests that have no window system.
class EventLoop final : public MainThreadExecutor {
 public:
  // Runs posted work on the calling thread until quit(); that thread becomes the main thread.
  void run();
  void quit();

  // Runs what is queued now on the calling thread, which counts as the main thread meanwhile.
  void run_pending();

  bool post(std::function<void()> work) override;
  bool is_current() const override;
  void serve_queued_work() override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::thread::id owner_;
  bool quitting_ = false;
};

}  // namespace quenlark
