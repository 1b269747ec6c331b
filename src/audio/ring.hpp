// The voice-activity sample ring: a lock-free single-producer single-consumer ring of
// 480,000 16-bit samples (30 s at 16 kHz) between a capture path and the VAD thread.
#pragma once

#include <boost/lockfree/spsc_queue.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace tw::audio {

inline constexpr std::size_t kVadRingCapacity = 480'000;

using VadQueue = boost::lockfree::spsc_queue<std::int16_t>;

// The writing end. Push never blocks: a full ring drops the sample.
class RingProducer {
 public:
  RingProducer() = default;
  explicit RingProducer(std::shared_ptr<VadQueue> q) : q_(std::move(q)) {}
  bool push(std::int16_t v) { return q_ && q_->push(v); }
  explicit operator bool() const { return static_cast<bool>(q_); }

 private:
  std::shared_ptr<VadQueue> q_;
};

// The reading end: copies up to out.size() samples, oldest first; 0 when empty.
class RingConsumer {
 public:
  RingConsumer() = default;
  explicit RingConsumer(std::shared_ptr<VadQueue> q) : q_(std::move(q)) {}
  std::size_t pop(std::span<std::int16_t> out) { return q_ ? q_->pop(out.data(), out.size()) : 0; }

 private:
  std::shared_ptr<VadQueue> q_;
};

std::pair<RingProducer, RingConsumer> new_vad_ring_buffer(std::size_t capacity = kVadRingCapacity);

}  // namespace tw::audio
