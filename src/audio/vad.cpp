// The energy VAD: frame decisions while the session runs, segments when it ends.
#include "audio/vad.hpp"

#include "common/log.hpp"
#include "wav/wav.hpp"

#include <cmath>
#include <thread>

namespace tw::audio {
namespace {
constexpr const char* kVadTarget = "tallywick_lib::audio::vad";
constexpr double kFrameSecs = 0.03;
}  // namespace

float vad_rms_threshold(float vad_threshold) { return vad_threshold * 0.04f + 0.005f; }

bool vad_frame_is_speech(const std::int16_t* samples, std::size_t count, float rms_threshold) {
  if (count == 0) return false;
  double sum = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double s = static_cast<double>(samples[i]);
    sum += s * s;
  }
  const double rms = std::sqrt(sum / static_cast<double>(count)) / 32768.0;
  return static_cast<float>(rms) >= rms_threshold;
}

std::vector<SpeechSegment> segments_from_decisions(const std::vector<bool>& decisions, double total_duration) {
  std::vector<SpeechSegment> runs;
  const std::size_t n = decisions.size();
  for (std::size_t i = 0; i < n;) {
    if (!decisions[i]) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && decisions[j]) ++j;
    runs.emplace_back(static_cast<double>(i) * kFrameSecs, static_cast<double>(j) * kFrameSecs);
    i = j;
  }
  std::vector<SpeechSegment> kept;
  for (const auto& r : runs) {
    if (r.second - r.first >= 0.3) kept.push_back(r);
  }
  std::vector<SpeechSegment> merged;
  for (const auto& r : kept) {
    if (!merged.empty() && r.first - merged.back().second <= 0.8) {
      merged.back().second = r.second;
    } else {
      merged.push_back(r);
    }
  }
  for (auto& s : merged) {
    s.first = std::max(s.first - 0.25, 0.0);
    const double end = s.second + 0.25;
    s.second = std::isnan(end) ? total_duration : std::min(end, total_duration);
  }
  return merged;
}

std::vector<SpeechSegment> run_energy_vad(const std::atomic<bool>& running, RingConsumer& ring, bool enable_vad,
                                          float vad_threshold, const VadSleep& sleep) {
  auto nap = [&] {
    if (sleep) {
      sleep(std::chrono::milliseconds(10));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  std::int16_t frame[kVadFrameSamples];
  if (!enable_vad) {
    log::info(kVadTarget, "VAD disabled — draining ring buffer without analysis");
    while (running.load(std::memory_order_relaxed)) {
      if (ring.pop(frame) == 0) nap();
    }
    while (ring.pop(frame) > 0) {
    }
    return {};
  }

  const float rms_threshold = vad_rms_threshold(vad_threshold);
  log::info(kVadTarget, "VAD thread started (energy-based)",
            {{"user_threshold", vad_threshold}, {"rms_threshold", fmt::format("{:.4f}", rms_threshold)}});
  std::vector<bool> decisions;
  std::uint64_t total = 0;
  std::size_t fill = 0;
  auto read_some = [&]() -> std::size_t {
    std::size_t got = ring.pop(std::span<std::int16_t>(frame + fill, kVadFrameSamples - fill));
    if (got > 0) {
      total += got;
      fill += got;
      if (fill == kVadFrameSamples) {
        decisions.push_back(vad_frame_is_speech(frame, fill, rms_threshold));
        fill = 0;
      }
    }
    return got;
  };
  while (running.load(std::memory_order_relaxed)) {
    if (read_some() == 0) nap();
  }
  while (read_some() > 0) {
  }
  if (fill > 0) decisions.push_back(vad_frame_is_speech(frame, fill, rms_threshold));

  const double total_duration = static_cast<double>(total) / wav::kSampleRate;
  std::size_t speech_frames = 0;
  for (bool d : decisions) speech_frames += d ? 1 : 0;
  log::info(kVadTarget, "VAD analysis complete",
            {{"total_frames", decisions.size()},
             {"speech_frames", speech_frames},
             {"total_duration_sec", fmt::format("{:.1f}", total_duration)}});
  auto segments = segments_from_decisions(decisions, total_duration);
  double speech = 0.0;
  for (const auto& s : segments) speech += s.second - s.first;
  const double ratio = total_duration > 0.0 ? std::min(speech / total_duration, 1.0) * 100.0 : 0.0;
  log::info(kVadTarget, "VAD segments generated",
            {{"segments", segments.size()}, {"speech_ratio", fmt::format("{:.1f}%", ratio)}});
  return segments;
}

std::vector<SpeechSegment> vad_thread_main(VadThreadArgs args) {
  return run_energy_vad(*args.running, args.ring, args.enable_vad, args.vad_threshold, args.sleep);
}

}  // namespace tw::audio
