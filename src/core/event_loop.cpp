/*
 * Runs posted work on one serving thread at a time. run serves the queue until quit, post refuses
 * work after quit, and run_pending drains one batch. owner_ records the serving thread for
 * is_current and serve_queued_work.
 */
#include "core/event_loop.h"

namespace quenlark {

void EventLoop::run() {
  std::unique_lock lock(mutex_);
  owner_ = std::this_thread::get_id();
  while (true) {
    ready_.wait(lock, [this] { return quitting_ || !queue_.empty(); });
    // The queue can be empty here only after quit, so work posted before quit still runs before
    // run returns.
    if (queue_.empty()) break;
    auto work = std::move(queue_.front());
    queue_.pop_front();
    // The lock is released while work runs, so that work can call post without deadlocking.
    lock.unlock();
    run_main_thread_work(work);
    lock.lock();
  }
  owner_ = {};
}

void EventLoop::quit() {
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
  }
  ready_.notify_all();
}

void EventLoop::run_pending() {
  std::unique_lock lock(mutex_);
  owner_ = std::this_thread::get_id();
  // The queue is taken whole, so work posted during this batch waits for the next call.
  auto batch = std::move(queue_);
  queue_.clear();
  lock.unlock();
  for (auto& work : batch) run_main_thread_work(work);
  lock.lock();
  owner_ = {};
}

void EventLoop::serve_queued_work() {
  {
    std::lock_guard lock(mutex_);
    // While run() serves the queue on another thread, that thread is the one to run it.
    if (owner_ != std::thread::id{} && owner_ != std::this_thread::get_id()) return;
  }
  run_pending();
}

bool EventLoop::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (quitting_) return false;
    queue_.push_back(std::move(work));
  }
  ready_.notify_one();
  return true;
}

bool EventLoop::is_current() const {
  std::lock_guard lock(mutex_);
  return owner_ == std::this_thread::get_id();
}

}  // namespace quenlark
