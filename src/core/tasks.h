#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>

#include "core/main_thread.h"

namespace quenlark {

// Sleeps for `duration` unless the task is asked to stop first: true when the whole time passed.
bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds duration);

// Starts the host's tasks and carries their work to the main thread.
class TaskRuntime {
 public:
  explicit TaskRuntime(MainThreadExecutor& main_thread) : main_thread_(main_thread) {}
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;
  ~TaskRuntime();  // asks every task to stop and joins it

  // Starts a detached task. A panic ends the task alone; the host goes on.
  void spawn(std::string name, std::function<void(std::stop_token)> body);

  // Asks every running task to stop and waits for all of them.
  void stop_all();

  MainThreadExecutor& main_thread() { return main_thread_; }

  // Runs `work` on the main thread and waits for its result; inline when already there. Gives
  // nothing (false for void work) when the event loop no longer runs.
  template <class F>
  auto run_on_main(F&& work) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>)
      return call_on_main_thread<bool>(main_thread_, [&work] { work(); return true; }, false);
    else
      return call_on_main_thread<std::optional<R>>(main_thread_, [&work] { return std::optional<R>(work()); },
                                                   std::nullopt);
  }

 private:
  struct Task {
    std::string name;
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void reap_finished_locked();

  MainThreadExecutor& main_thread_;
  std::mutex mutex_;
  std::list<Task> tasks_;
};

}  // namespace quenlark
