// The capture paths' shared pieces and the endpoint paths: the per-stream shared state
// and its callbacks, the environment a capture runs in (backend, clock, sleep), the
// single-endpoint capture and the microphone-plus-loopback dual capture.
#pragma once

#include "audio/dual_writer.hpp"
#include "audio/ring.hpp"
#include "platform/audio/backend.hpp"
#include "records/enums.hpp"
#include "records/errors.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tw::audio {

// Where a capture runs: the audio backend, a monotonic clock and the idle sleep, and who
// is told once the recording's audio flows. Tests put the fake backend's virtual clock here.
struct CaptureEnv {
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<platform::audio::AudioBackend> backend;
  std::function<Clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Told when the recording's streams first delivered audio (from then on all that is
  // heard goes into the files): the session's start answers then. It may be told again.
  std::function<void()> on_audio;

  static CaptureEnv system();
  Clock::time_point clock() const { return now ? now() : Clock::now(); }
  void nap(std::chrono::milliseconds d) const;
  void audio_flows() const {
    if (on_audio) on_audio();
  }
};

// One input stream's delivered samples and last error, shared by its callbacks (on the
// backend's stream thread) and the capture thread.
struct SharedStreamState {
  std::mutex mu;
  std::vector<float> samples;  // interleaved as delivered
  std::optional<std::string> error_text;
  bool has_error = false;
};

// The data callback: counts the block (when a counter is given), then appends it.
void on_input_data(SharedStreamState& state, std::atomic<std::uint64_t>* counter, std::span<const float> block);
// The error callback: logs `log_format` ("... {}") with the text, then records the error.
void on_stream_error(SharedStreamState& state, std::string_view log_format, std::string_view error);

// A capture path that ends in an error still reports what it wrote.
struct CaptureFailure {
  records::AudioError error;
  std::uint64_t samples_written = 0;
};
using CaptureOutcome = std::expected<std::uint64_t, CaptureFailure>;

// Records the default microphone or the default output's loopback into `output_path`.
CaptureOutcome run_capture_thread(const CaptureEnv& env, const std::filesystem::path& output_path,
                                  const std::atomic<bool>& running, RingProducer ring, records::CaptureSource source);

// Records microphone and output loopback: the mixed main file and the per-source files.
// `resume` continues an existing recording (the per-process path's files after it failed)
// instead of creating the files anew.
CaptureOutcome run_dual_capture_thread(const CaptureEnv& env, const std::filesystem::path& output_path,
                                       const std::atomic<bool>& running, RingProducer ring,
                                       std::optional<DualWavWriter> resume = std::nullopt);

}  // namespace tw::audio
