// Energy-based voice-activity detection on the "tallywick-vad" thread: 30 ms frames of
// the 16 kHz recording, decided by RMS, turned into padded speech segments at the end.
#pragma once

#include "audio/ring.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tw::audio {

using SpeechSegment = std::pair<double, double>;  // start, end seconds
using VadSleep = std::function<void(std::chrono::milliseconds)>;

inline constexpr std::size_t kVadFrameSamples = 480;

// rms_threshold = sensitivity × 0.04 + 0.005, in 32-bit floats.
float vad_rms_threshold(float vad_threshold);

// Whether one frame (full or partial) is speech at the given RMS threshold.
bool vad_frame_is_speech(const std::int16_t* samples, std::size_t count, float rms_threshold);

// Frame decisions → segments: runs of speech frames, runs under 0.3 s dropped, gaps of at
// most 0.8 s merged, then 0.25 s of padding clipped to [0, total_duration].
std::vector<SpeechSegment> segments_from_decisions(const std::vector<bool>& decisions, double total_duration);

// Reads the ring until `running` is clear and the ring is empty; returns the segments
// (empty when detection is disabled). `sleep` waits while the ring is empty.
std::vector<SpeechSegment> run_energy_vad(const std::atomic<bool>& running, RingConsumer& ring, bool enable_vad,
                                          float vad_threshold, const VadSleep& sleep = {});

struct VadThreadArgs {
  std::shared_ptr<std::atomic<bool>> running;
  RingConsumer ring;
  float vad_threshold = 0.5f;
  bool enable_vad = true;
  VadSleep sleep;
};

std::vector<SpeechSegment> vad_thread_main(VadThreadArgs args);

}  // namespace tw::audio
