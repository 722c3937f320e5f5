#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace quenlark {

enum class ReceiveStatus { value, timed_out, closed, stopped };

template <class T>
struct Received {
  ReceiveStatus status;
  std::optional<T> value;

  explicit operator bool() const { return status == ReceiveStatus::value; }
};

// A multi-producer, multi-consumer queue. After close() senders are refused and receivers drain
// what is left, then see `closed`.
template <class T>
class Channel {
 public:
  // False when the channel is closed; the value is dropped.
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  Received<T> receive(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, stop, [this] { return !queue_.empty() || closed_; });
    return take(lock, stop);
  }

  template <class Rep, class Period>
  Received<T> receive_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    const bool ready =
        ready_.wait_for(lock, stop, timeout, [this] { return !queue_.empty() || closed_; });
    if (!ready && !stop.stop_requested()) return {ReceiveStatus::timed_out, std::nullopt};
    return take(lock, stop);
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

 private:
  Received<T> take(std::unique_lock<std::mutex>&, const std::stop_token& stop) {
    if (!queue_.empty()) {
      T value = std::move(queue_.front());
      queue_.pop_front();
      return {ReceiveStatus::value, std::move(value)};
    }
    if (closed_) return {ReceiveStatus::closed, std::nullopt};
    (void)stop;
    return {ReceiveStatus::stopped, std::nullopt};
  }

  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<T> queue_;
  bool closed_ = false;
};

// A channel for exactly one answer. The sender may be dropped without sending, which the
// receiver sees as `closed`.
template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) noexcept = default;
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() {
    if (channel_) channel_->close();
  }

  // Consumes the sender; false when the receiver is gone.
  bool send(T value) && {
    auto channel = std::move(channel_);
    const bool sent = channel->send(std::move(value));
    channel->close();
    return sent;
  }

 private:
  std::shared_ptr<Channel<T>> channel_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (channel_) channel_->close();
  }

  Received<T> receive(std::stop_token stop = {}) { return channel_->receive(stop); }

  template <class Rep, class Period>
  Received<T> receive_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    return channel_->receive_for(timeout, stop);
  }

 private:
  std::shared_ptr<Channel<T>> channel_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto channel = std::make_shared<Channel<T>>();
  return {OneShotSender<T>(channel), OneShotReceiver<T>(channel)};
}

}  // namespace quenlark
