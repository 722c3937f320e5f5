#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
// what is left, then see `closed`. A bounded channel holds values of at most `capacity` in
// weight (each value weighs 1 unless a weight function says otherwise): a sender waits for
// room, so a producer that outruns its receiver is held back instead of queueing without end. A
// value heavier than the whole capacity still goes into an empty channel.
template <class T>
class Channel {
 public:
  static constexpr std::size_t unbounded = static_cast<std::size_t>(-1);
  using Weight = std::size_t (*)(const T&);

  explicit Channel(std::size_t capacity = unbounded, Weight weight = nullptr)
      : capacity_(capacity == 0 ? 1 : capacity), weight_(weight) {}

  // False when the channel is closed, also while waiting for room; the value is dropped.
  bool send(T value) {
    const std::size_t weight = weight_ != nullptr ? weight_(value) : 1;
    {
      std::unique_lock lock(mutex_);
      const auto has_room = [&] { return queue_.empty() || (queued_ <= capacity_ && capacity_ - queued_ >= weight); };
      if (!has_room()) {
        ++waiting_senders_;
        room_.wait(lock, [&] { return has_room() || closed_; });
        --waiting_senders_;
      }
      if (closed_) return false;
      queued_ += weight;
      queue_.push_back({std::move(value), weight});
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
    room_.notify_all();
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
    return pop();
  }

 private:
  // Waiting senders are woken once half the room is free again, not at every value taken, so a
  // producer and a receiver at the same pace do not wake each other for every single value.
  T pop() {
    Queued front = std::move(queue_.front());
    queue_.pop_front();
    queued_ -= front.weight;
    if (waiting_senders_ > 0 && queued_ <= capacity_ / 2) room_.notify_all();
    return std::move(front.value);
  }

  Received<T> take(std::unique_lock<std::mutex>&, const std::stop_token& stop) {
    if (!queue_.empty()) return {ReceiveStatus::value, pop()};
    if (closed_) return {ReceiveStatus::closed, std::nullopt};
    (void)stop;
    return {ReceiveStatus::stopped, std::nullopt};
  }

  struct Queued {
    T value;
    std::size_t weight;
  };

  const std::size_t capacity_;
  const Weight weight_;
  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::condition_variable room_;
  std::deque<Queued> queue_;
  std::size_t queued_ = 0;  // the weight of what the queue holds
  std::size_t waiting_senders_ = 0;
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
