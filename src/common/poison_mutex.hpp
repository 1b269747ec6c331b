// A mutex around a value that remembers when a holder left its scope by an exception, so
// later holders can be told the value may be half-changed (they still get it).
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>

namespace tw::common {

template <typename T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(other.owner_), lock_(std::move(other.lock_)), exceptions_(other.exceptions_),
          was_poisoned_(other.was_poisoned_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      // Released while an exception unwinds through the holder's scope: mark for good.
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
        owner_->poisoned_.store(true, std::memory_order_release);
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& get() const { return owner_->value_; }
    // Whether the mutex was already poisoned when this guard took it.
    bool was_poisoned() const { return was_poisoned_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner) : Guard(owner, std::unique_lock<std::timed_mutex>(owner->mu_)) {}
    Guard(PoisonMutex* owner, std::unique_lock<std::timed_mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()),
          was_poisoned_(owner->poisoned_.load(std::memory_order_acquire)) {}

    PoisonMutex* owner_;
    std::unique_lock<std::timed_mutex> lock_;
    int exceptions_;
    bool was_poisoned_;
  };

  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Waits for the mutex; never fails, poisoned or not.
  Guard lock() { return Guard(this); }
  // Waits for the mutex at most `wait`; nothing when it is still held then.
  template <typename Rep, typename Period>
  std::optional<Guard> try_lock_for(std::chrono::duration<Rep, Period> wait) {
    std::unique_lock<std::timed_mutex> lock(mu_, wait);
    if (!lock.owns_lock()) return std::nullopt;
    return Guard(this, std::move(lock));
  }

 private:
  std::timed_mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace tw::common
