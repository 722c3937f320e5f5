#include "core/tasks.h"

#include <pthread.h>

#include <condition_variable>

#include "core/panic.h"

namespace quenlark {
namespace {

void name_current_thread(const std::string& name) {
  // Thread names are limited to 15 bytes; the name only helps a debugger.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  return !woken.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

TaskRuntime::~TaskRuntime() { stop_all(); }

void TaskRuntime::spawn(std::string name, std::function<void(std::stop_token)> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  reap_finished_locked();
  tasks_.push_back(Task{
      name,
      std::jthread([name, body = std::move(body), finished](std::stop_token stop) {
        name_current_thread(name);
        try {
          body(stop);
        } catch (const Panic&) {
          // The hook has reported it; the task ends and the host goes on.
        } catch (...) {
          report_panic("task ended by an unexpected exception");
        }
        finished->store(true);
      }),
      finished});
}

void TaskRuntime::stop_all() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task.thread.request_stop();
  // A task that waits for main-thread work would never end if that work waited for the join.
  const auto all_finished = [&tasks] {
    for (const Task& task : tasks)
      if (!task.finished->load()) return false;
    return true;
  };
  while (!all_finished()) {
    main_thread_.serve_queued_work();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  tasks.clear();  // joins
}

void TaskRuntime::reap_finished_locked() {
  tasks_.remove_if([](const Task& task) { return task.finished->load(); });
}

}  // namespace quenlark
