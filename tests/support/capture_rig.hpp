// A capture on the fake audio backend's virtual clock (devices, steps, packets, a stop at a
// given time), signal generators, a frequency estimate and the samples a capture wrote.
#pragma once

#include "audio/capture.hpp"
#include "wav/wav.hpp"
#include "support/wav_file.hpp"
#include "platform/audio/fake_backend.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>
#include <memory>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace tw::audio::test {

namespace pa = tw::platform::audio;
using namespace std::chrono_literals;

struct FakeRig {
  std::shared_ptr<pa::FakeBackend> backend = std::make_shared<pa::FakeBackend>();
  std::atomic<bool> running{true};

  CaptureEnv env() {
    auto* b = backend.get();
    return CaptureEnv{backend, [b] { return b->now(); }, [b](std::chrono::milliseconds d) { b->sleep(d); }, {}};
  }
  // Clears `running` at the first idle sleep at or after `t` of virtual time.
  void stop_at(std::chrono::milliseconds t) {
    auto* b = backend.get();
    backend->set_sleep_hook([this, b, t] {
      if (b->elapsed() >= t) running = false;
    });
  }
};

inline pa::StreamConfig config(std::uint16_t channels, std::uint32_t rate) {
  return pa::StreamConfig{channels, rate, "f32", 0};
}

inline pa::FakeDevice device(std::string name, pa::StreamConfig cfg) {
  pa::FakeDevice d;
  d.name = std::move(name);
  d.config = cfg;
  return d;
}

inline pa::FakeStep step(std::chrono::milliseconds at, std::vector<float> block, std::optional<std::string> error) {
  pa::FakeStep s;
  s.at = at;
  s.block = std::move(block);
  s.error = std::move(error);
  return s;
}

// A device delivering `block_ms` blocks of a constant value for `total_ms`.
inline pa::FakeDevice constant_device(std::string name, std::uint16_t channels, std::uint32_t rate, float value,
                                      int total_ms, int block_ms = 10) {
  pa::FakeDevice d;
  d.name = std::move(name);
  d.config = config(channels, rate);
  const std::size_t per_block = static_cast<std::size_t>(rate) * block_ms / 1000 * channels;
  const int blocks = total_ms / block_ms;
  d.generator_period = std::chrono::milliseconds(block_ms);
  d.generator = [per_block, blocks, value](std::uint64_t i, std::vector<float>& out) {
    if (i >= static_cast<std::uint64_t>(blocks)) return false;
    out.assign(per_block, value);
    return true;
  };
  return d;
}

// A side that delivers nothing for its first `silent_ms` (a loopback whose sink is idle or
// suspended), then `value` in 10 ms blocks up to `total_ms`.
pa::FakeDevice late_device(std::string name, float value, int silent_ms, int total_ms) {
  auto d = constant_device(std::move(name), 1, 16000, value, total_ms);
  auto blocks = d.generator;
  d.generator = [blocks, silent_ms](std::uint64_t i, std::vector<float>& out) {
    if (!blocks(i, out)) return false;
    if (static_cast<int>(i) * 10 < silent_ms) out.clear();
    return true;
  };
  return d;
}

// A sine of `freq` Hz, identical on every channel.
inline pa::FakeDevice tone_device(std::string name, std::uint16_t channels, std::uint32_t rate, double freq,
                                  double amp, int total_ms, int block_ms = 10) {
  pa::FakeDevice d;
  d.name = std::move(name);
  d.config = config(channels, rate);
  const std::size_t frames = static_cast<std::size_t>(rate) * block_ms / 1000;
  const int blocks = total_ms / block_ms;
  d.generator_period = std::chrono::milliseconds(block_ms);
  d.generator = [=](std::uint64_t i, std::vector<float>& out) {
    if (i >= static_cast<std::uint64_t>(blocks)) return false;
    out.resize(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
      const double t = static_cast<double>(i * frames + f) / rate;
      const float v = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * t));
      for (std::size_t c = 0; c < channels; ++c) out[f * channels + c] = v;
    }
    return true;
  };
  return d;
}

// Power of one frequency (Goertzel), normalised by the sample count.
inline double tone_power(const std::vector<std::int16_t>& s, double rate, double freq) {
  const double w = 2.0 * std::numbers::pi * freq / rate;
  const double c = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (auto v : s) {
    const double s0 = v / 32768.0 + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - c * s1 * s2) / static_cast<double>(s.size() ? s.size() : 1);
}

// The strongest frequency between lo and hi Hz, in steps of `step`.
inline double dominant_frequency(const std::vector<std::int16_t>& s, double rate, double lo = 100, double hi = 4000,
                                 double step = 10) {
  double best = 0, best_f = 0;
  for (double f = lo; f <= hi; f += step) {
    const double p = tone_power(s, rate, f);
    if (p > best) {
      best = p;
      best_f = f;
    }
  }
  return best_f;
}

}  // namespace tw::audio::test

namespace tw::audio::test {

// Loopback packets of 10 ms (480 stereo float frames at 48 kHz) of `value`, from `from`
// to `to` of virtual time.
inline void add_packets(pa::FakeBackend& b, int from_ms, int to_ms, float value) {
  for (int t = from_ms; t < to_ms; t += 10) {
    pa::FakePacketStep s;
    s.at = std::chrono::milliseconds(t);
    s.packet.frames = 480;
    std::vector<float> f(960, value);
    s.packet.data.resize(f.size() * sizeof(float));
    std::memcpy(s.packet.data.data(), f.data(), s.packet.data.size());
    b.loopback_script.push_back(std::move(s));
  }
}

// After `t` of virtual time every idle sleep also waits 1 ms of real time, so a test
// thread can stop a session that runs on its own threads.
inline void slow_after(FakeRig& rig, std::chrono::milliseconds t) {
  auto* b = rig.backend.get();
  rig.backend->set_sleep_hook([b, t] {
    if (b->elapsed() >= t) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
}

// The samples of a WAV file the capture wrote; none (and a failed expectation) if it
// cannot be read.
inline std::vector<std::int16_t> samples_of(const std::filesystem::path& p) {
  auto r = tw::test::read_wav(p);
  EXPECT_TRUE(r.has_value()) << p;
  return r ? r->samples : std::vector<std::int16_t>{};
}

}  // namespace tw::audio::test
