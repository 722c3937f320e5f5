#pragma once

#include <functional>
#include <future>
#include <memory>

namespace quenlark {

// The thread that runs the event loop and every window operation.
class MainThreadExecutor {
 public:
  virtual ~MainThreadExecutor() = default;

  // Queues work for the main thread; false when the loop no longer runs, and the work is dropped.
  // Implementations run each item through run_main_thread_work.
  virtual bool post(std::function<void()> work) = 0;

  virtual bool is_current() const = 0;

  // Runs the work queued so far, when called where the loop's work may run (for the window
  // system, its own thread). What stops the tasks calls it while it waits for them, since a
  // task may itself be waiting for main-thread work that the ended loop no longer runs.
  virtual void serve_queued_work() = 0;
};

// Runs one item of main-thread work. A panic on the main thread ends the process with exit
// code 101 once the panic hook has run.
void run_main_thread_work(const std::function<void()>& work) noexcept;

// Runs `body` on the main thread and waits for its answer; inline when already there. Gives
// `stopped` when the loop no longer runs the work.
template <class R, class F>
R call_on_main_thread(MainThreadExecutor& main_thread, F&& body, R stopped) {
  if (main_thread.is_current()) return body();
  // Shared, so that work the loop drops unrun breaks the promise instead of leaving us waiting.
  auto answer = std::make_shared<std::promise<R>>();
  auto future = answer->get_future();
  if (!main_thread.post([answer, &body] { answer->set_value(body()); })) return stopped;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return stopped;
  }
}

}  // namespace quenlark
