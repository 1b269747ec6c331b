// Per-process loopback capture: the audio of one process tree plus the microphone, into
// the same three recording files as the dual capture.
#pragma once

#include "audio/capture.hpp"

namespace tw::audio {

// Whether the audio layer can record one process tree (PulseAudio: the server offers
// monitor streams of sink inputs). Never fails.
bool is_process_loopback_supported(const CaptureEnv& env);

// A failure of the per-process path, with the recording files it already holds so the
// fallback can go on writing them.
struct ProcessCaptureFailure {
  records::AudioError error;
  std::optional<DualWavWriter> writer;
};
using ProcessCaptureOutcome = std::expected<std::uint64_t, ProcessCaptureFailure>;

ProcessCaptureOutcome run_process_dual_capture_thread(const CaptureEnv& env, const std::filesystem::path& output_path,
                                                      const std::atomic<bool>& running, RingProducer ring,
                                                      std::uint32_t target_pid, std::atomic<bool>& loopback_silent);

}  // namespace tw::audio
