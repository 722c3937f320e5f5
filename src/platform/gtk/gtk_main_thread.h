#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "core/main_thread.h"

namespace quenlark::platform::gtk {

// The GLib main loop of the thread that built it, as the host's main thread: posted work waits
// in the default main context and runs at idle priority through run_main_thread_work.
class GtkMainThread final : public MainThreadExecutor {
 public:
  GtkMainThread();

  bool post(std::function<void()> work) override;
  bool is_current() const override;
  void serve_queued_work() override;

  // After this, post() refuses work; what is already queued is dropped unrun.
  void close();

 private:
  std::thread::id owner_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quenlark::platform::gtk
