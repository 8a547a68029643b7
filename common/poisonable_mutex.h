#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/errors.h"
#include "common/result.h"

namespace tyvo {

struct PoisonError {
  std::string_view debug_text() const { return kPoisonErrorText; }
};

// A mutex around a value that remembers a holder that failed while holding it
// (an exception unwinding through the guard, or an explicit mark): the value
// may then be half-updated, so every later lock is refused with PoisonError.
template <class T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_lock_(other.exceptions_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_at_lock_) mark_poisoned();
      owner_->mutex_.unlock();
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // For a holder that fails without unwinding but knows it left the value unsound.
    void mark_poisoned() { owner_->poisoned_.store(true, std::memory_order_release); }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* owner) : owner_(owner), exceptions_at_lock_(std::uncaught_exceptions()) {}
    PoisonableMutex* owner_;
    int exceptions_at_lock_;
  };

  template <class... Args>
  explicit PoisonableMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Blocks until the lock is free; refuses it when an earlier holder failed.
  Result<Guard, PoisonError> lock() {
    mutex_.lock();
    if (poisoned_.load(std::memory_order_acquire)) {
      mutex_.unlock();
      return Err(PoisonError{});
    }
    return Guard(this);
  }

  // The lock when it is free and sound; nothing otherwise. Never waits.
  std::optional<Guard> try_lock_sound() {
    if (!mutex_.try_lock()) return std::nullopt;
    if (poisoned_.load(std::memory_order_acquire)) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace tyvo
