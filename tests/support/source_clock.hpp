// The moment each sample of a PulseAudio source was heard, from a stream of the test's own
// that runs before and after what is measured: a block delivered at time t ends no later
// than t, so the least delayed delivery near a sample fixes when it was heard.
#pragma once

#include "platform/audio/pulse_backend.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tw::test {

class SourceClock {
 public:
  // The default microphone's clock.
  explicit SourceClock(platform::audio::PulseBackend& backend) : SourceClock(backend, backend.default_input_device()) {}
  // The clock of `device`; of an output device, of what it plays.
  SourceClock(platform::audio::PulseBackend& backend, std::optional<platform::audio::Device> device) {
    if (!device) return;
    auto config = backend.default_config(*device);
    if (!config) return;
    config_ = *config;
    auto stream = backend.build_input_stream(
        *device, config_,
        [this](std::span<const float> block) {
          const double now = seconds(std::chrono::steady_clock::now());
          std::lock_guard lk(mu_);
          for (std::size_t i = 0; i < block.size(); i += config_.channels) samples_.push_back(block[i]);
          deliveries_.emplace_back(samples_.size(), now);
        },
        [](std::string_view) {});
    if (stream && (*stream)->start()) stream_ = std::move(*stream);
  }
  bool running() const { return stream_ != nullptr; }
  static double seconds(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
  }
  static std::chrono::steady_clock::time_point time_point(double secs) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(secs)));
  }
  // When the first window of `freq` sounded; nothing when it never did.
  std::optional<double> onset(double freq, double threshold = 0.05) {
    std::lock_guard lk(mu_);
    const std::size_t window = config_.sample_rate / 100;
    for (std::size_t i = 0; i + window <= samples_.size(); i += window) {
      if (amplitude(std::span<const float>(samples_).subspan(i, window), config_.sample_rate, freq) > threshold)
        return heard(i);
    }
    return std::nullopt;
  }
  // The deliveries of the second after a sample bound when it was heard (a delivery
  // further on could follow a gap).
  double heard(std::size_t index) const {
    double at = std::numeric_limits<double>::infinity();
    for (const auto& [end, time] : deliveries_) {
      if (end > index && end <= index + config_.sample_rate)
        at = std::min(at, time - static_cast<double>(end - index) / config_.sample_rate);
    }
    return at;
  }
  // The amplitude of `freq` in a window (Goertzel).
  template <typename T>
  static double amplitude(std::span<const T> s, double rate, double freq, double full_scale = 1.0) {
    const double w = 2.0 * std::numbers::pi * freq / rate, c = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (auto v : s) {
      const double s0 = v / full_scale + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return 2.0 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) / static_cast<double>(s.size());
  }

 private:
  platform::audio::StreamConfig config_;
  std::mutex mu_;
  std::vector<float> samples_;
  std::vector<std::pair<std::size_t, double>> deliveries_;  // samples so far, and when
  std::unique_ptr<platform::audio::InputStream> stream_;
};

}  // namespace tw::test
