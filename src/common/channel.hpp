// Unbounded multi-producer channel and the one-shot stop signal used between the
// application state and its background workers. A receiver sees the channel closed once
// every sender is gone; a stop signal fires when sent or when its sender is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tw::common {

namespace detail {
template <typename T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  Sender(const Sender& o) : core_(o.core_) { attach(); }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiving end is gone (the value is dropped).
  bool send(T value) const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    if (!core_->receiver_alive) return false;
    core_->items.push_back(std::move(value));
    core_->ready.notify_one();
    return true;
  }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  // The core leaves this sender before the lock is taken: when this was its last owner it
  // is destroyed only after the lock on its mutex has been released.
  void detach() {
    if (!core_) return;
    auto core = std::move(core_);
    std::lock_guard lock(core->mutex);
    if (--core->senders == 0) core->ready.notify_all();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->receiver_alive = false;
  }

  // Waits for the next value; nothing once the channel is empty and every sender is gone.
  std::optional<T> recv() {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
    return take(lock);
  }
  std::optional<T> try_recv() {
    std::unique_lock lock(core_->mutex);
    return take(lock);
  }
  bool closed() const {
    std::lock_guard lock(core_->mutex);
    return core_->items.empty() && core_->senders == 0;
  }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (core_->items.empty()) return std::nullopt;
    T v = std::move(core_->items.front());
    core_->items.pop_front();
    return v;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

// One-shot stop signal: the worker holds the receiving end and stops when `stopped()`
// turns true, which happens on send() or when the StopSender is destroyed.
class StopReceiver;

class StopSender {
 public:
  StopSender() = default;
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& o) noexcept {
    fire();
    core_ = std::move(o.core_);
    return *this;
  }
  ~StopSender() { fire(); }
  void send() { fire(); }

 private:
  struct Core {
    std::mutex mutex;
    std::condition_variable cv;
    bool fired = false;
  };
  friend std::pair<StopSender, StopReceiver> stop_signal();
  friend class StopReceiver;
  void fire() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->fired = true;
    core_->cv.notify_all();
  }
  std::shared_ptr<Core> core_;
};

class StopReceiver {
 public:
  StopReceiver() = default;
  bool stopped() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->fired;
  }
  // Waits up to `timeout`; true when the signal fired.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    if (!core_) return true;
    std::unique_lock lock(core_->mutex);
    return core_->cv.wait_for(lock, timeout, [&] { return core_->fired; });
  }

 private:
  friend std::pair<StopSender, StopReceiver> stop_signal();
  std::shared_ptr<StopSender::Core> core_;
};

inline std::pair<StopSender, StopReceiver> stop_signal() {
  StopSender s;
  StopReceiver r;
  s.core_ = std::make_shared<StopSender::Core>();
  r.core_ = s.core_;
  return {std::move(s), std::move(r)};
}

}  // namespace tw::common
