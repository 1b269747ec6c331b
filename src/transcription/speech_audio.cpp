// 16 kHz mono reading, speech-interval extraction and the speech time map.
#include "transcription/speech_audio.hpp"

#include <cmath>
#include <limits>

#include "common/log.hpp"
#include "wav/wav.hpp"

namespace tw::transcription {
namespace {

constexpr const char* kSpeechAudioTarget = "tallywick_lib::transcription::whisper";
constexpr double kRate = wav::kSampleRate;

// Seconds × the sample rate as a sample index, saturating (negative or NaN → 0).
uint64_t to_sample_index(double secs) {
  double v = secs * kRate;
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

}  // namespace

std::expected<std::vector<float>, TranscriptionError> read_wav_mono_16k(
    const std::filesystem::path& path) {
  auto reader = wav::Reader::open(path);
  if (!reader) return std::unexpected(TranscriptionError::failed("Failed to open WAV: " + reader.error()));
  const auto& spec = reader->spec();
  if (spec.sample_rate != wav::kSampleRate) {
    return std::unexpected(TranscriptionError::failed(
        fmt::format("Expected 16kHz sample rate, got {}Hz", spec.sample_rate)));
  }
  if (spec.channels != 1) {
    return std::unexpected(TranscriptionError::failed(
        fmt::format("Expected mono audio, got {} channels", spec.channels)));
  }
  std::vector<float> samples(reader->len());
  size_t done = 0;
  while (done < samples.size()) {
    auto got = reader->read(std::span<float>(samples).subspan(done));
    if (!got) return std::unexpected(TranscriptionError::failed("Failed to read sample: " + got.error()));
    if (*got == 0) break;
    done += *got;
  }
  samples.resize(done);
  tw::log::debug(kSpeechAudioTarget, "Read WAV file",
                 {{"n_samples", samples.size()}, {"sample_rate", spec.sample_rate}});
  return samples;
}

std::expected<SpeechAudio, TranscriptionError> extract_speech_audio(
    const std::vector<float>& samples, const std::vector<std::pair<double, double>>& intervals) {
  SpeechAudio out;
  double total = 0.0;
  const uint64_t n = samples.size();
  for (const auto& [start, end] : intervals) {
    uint64_t s = to_sample_index(start);
    uint64_t e = to_sample_index(end);
    if (s >= n) continue;
    e = std::min(e, n);
    if (e < s) continue;
    out.samples.insert(out.samples.end(), samples.begin() + static_cast<ptrdiff_t>(s),
                       samples.begin() + static_cast<ptrdiff_t>(e));
    double d = static_cast<double>(e - s) / kRate;
    out.map.push_back({total, total + d, start});
    total += d;
  }
  if (out.samples.empty()) {
    return std::unexpected(
        TranscriptionError::failed("No audio data found in specified speech segments"));
  }
  return out;
}

double map_to_source_time(const SpeechTimeMap& map, double t) {
  for (size_t i = 0; i < map.size(); ++i) {
    const auto& e = map[i];
    bool last = i + 1 == map.size();
    if (e.compact_start <= t && (t < e.compact_end || (last && t <= e.compact_end))) {
      return t - e.compact_start + e.source_start;
    }
  }
  return t;
}

}  // namespace tw::transcription
