// A watched value with one sender and any number of receivers: a receiver wakes when the
// sender stores a value or when the sender is dropped, then reads the current value.
// Background loops use it as their shutdown signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace tw::common {

template <typename T>
class Watch {
  struct Core {
    std::mutex mu;
    std::condition_variable cv;
    T value;
    uint64_t version = 0;
    bool sender_alive = true;
  };

 public:
  class Sender;

  class Receiver {
   public:
    enum class Wake { Changed, SenderGone, TimedOut };

    // Waits until the value changes (after the last one this receiver saw), the sender is
    // dropped, or `timeout` passes.
    template <typename Rep, typename Period>
    Wake wait_for(std::chrono::duration<Rep, Period> timeout) {
      std::unique_lock lock(core_->mu);
      bool woke = core_->cv.wait_for(lock, timeout, [&] { return core_->version != seen_ || !core_->sender_alive; });
      if (!woke) return Wake::TimedOut;
      if (core_->version != seen_) {
        seen_ = core_->version;
        return Wake::Changed;
      }
      return Wake::SenderGone;
    }
    // True when a change is waiting or the sender is gone, without blocking.
    bool ready() const {
      std::lock_guard lock(core_->mu);
      return core_->version != seen_ || !core_->sender_alive;
    }
    T get() const {
      std::lock_guard lock(core_->mu);
      return core_->value;
    }

   private:
    friend class Watch;
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
    uint64_t seen_ = 0;
  };

  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      release();
      core_ = std::move(o.core_);
      return *this;
    }
    ~Sender() { release(); }
    void send(T value) {
      std::lock_guard lock(core_->mu);
      core_->value = std::move(value);
      ++core_->version;
      core_->cv.notify_all();
    }

   private:
    friend class Watch;
    explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    void release() {
      if (!core_) return;
      std::lock_guard lock(core_->mu);
      core_->sender_alive = false;
      core_->cv.notify_all();
    }
    std::shared_ptr<Core> core_;
  };

  static std::pair<Sender, Receiver> create(T initial) {
    auto core = std::make_shared<Core>();
    core->value = std::move(initial);
    return {Sender(core), Receiver(core)};
  }
};

}  // namespace tw::common
