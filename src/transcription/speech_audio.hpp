// Reading a 16 kHz mono recording as floats, cutting out its speech intervals, and
// mapping times in the speech-only audio back to the full recording.
#pragma once

#include <expected>
#include <filesystem>
#include <utility>
#include <vector>

#include "records/errors.hpp"

namespace tw::transcription {

using records::TranscriptionError;

// All samples of a 16 kHz mono WAV; integers divided by 2^(bits − 1), floats as they are.
std::expected<std::vector<float>, TranscriptionError> read_wav_mono_16k(
    const std::filesystem::path& path);

// A stretch [compact_start, compact_end) of the speech-only audio that begins at
// source_start in the full recording.
struct SpeechTimeEntry {
  double compact_start = 0.0;
  double compact_end = 0.0;
  double source_start = 0.0;

  bool operator==(const SpeechTimeEntry&) const = default;
};
using SpeechTimeMap = std::vector<SpeechTimeEntry>;

struct SpeechAudio {
  std::vector<float> samples;
  SpeechTimeMap map;
};

// Copies the given (start, end) intervals (seconds) of 16 kHz samples one after another.
std::expected<SpeechAudio, TranscriptionError> extract_speech_audio(
    const std::vector<float>& samples, const std::vector<std::pair<double, double>>& intervals);

// A time in the speech-only audio as a time in the full recording; a time outside every
// entry is returned unchanged.
double map_to_source_time(const SpeechTimeMap& map, double t);

}  // namespace tw::transcription
