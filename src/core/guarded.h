#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace quenlark {

// A mutex that owns the value it guards. A guard destroyed while an exception unwinds (a panic
// in the holder) poisons the lock for good; a poisoned lock still hands out its value, and each
// user decides what poisoned means to it.
template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          was_poisoned_(other.was_poisoned_),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard& operator=(Guard&&) = delete;

    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_.store(true);
      owner_->mutex_.unlock();
    }

    // True when an earlier holder ended with a panic.
    bool poisoned() const { return was_poisoned_; }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded& owner)
        : owner_(&owner),
          was_poisoned_(owner.poisoned_.load()),
          exceptions_at_entry_(std::uncaught_exceptions()) {}

    Guarded* owner_;
    bool was_poisoned_;
    int exceptions_at_entry_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Guard lock() {
    mutex_.lock();
    return Guard(*this);
  }

  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

// A lock over nothing, for steps that must not run side by side.
struct Nothing {};
using GuardedSection = Guarded<Nothing>;

}  // namespace quenlark
