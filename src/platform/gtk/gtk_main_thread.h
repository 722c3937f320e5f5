#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/main_thread.h"

namespace quenlark::platform::gtk {

// The GLib main loop of the thread that built it, as the host's main thread: posted work waits
// in a queue of its own, run in order by idle sources of the default main context through
// run_main_thread_work.
class GtkMainThread final : public MainThreadExecutor {
 public:
  GtkMainThread();

  bool post(std::function<void()> work) override;
  bool is_current() const override;
  void serve_queued_work() override;

  // After this, post() refuses work; what is already queued is dropped unrun.
  void close();

  struct Queue {
    std::mutex mutex;
    std::deque<std::function<void()>> items;
    bool closed = false;
    std::optional<std::function<void()>> take();
  };

 private:
  std::thread::id owner_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

}  // namespace quenlark::platform::gtk
