// Voiceprints: speaker embeddings computed by the sherpa-onnx C library loaded at run
// time, their stored form (little-endian 32-bit floats) and their cosine similarity.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "records/errors.hpp"

namespace tw::audio {

inline constexpr std::string_view kEmbeddingLibraryName = "libsherpa-onnx-c-api.so";

// Loads the library from `lib_dir` and the model "diarization/embedding.onnx" from
// `models_dir`, computes the embedding of the WAV file and unloads both again.
std::expected<std::vector<float>, records::AudioError> extract_embedding_from_wav(
    const std::filesystem::path& wav_path, const std::filesystem::path& models_dir,
    const std::filesystem::path& lib_dir);

// The samples as they reach the library: 16-bit ÷ 32768, 8-bit (byte − 128) ÷ 128,
// 32-bit float unchanged, the first channel of each frame; any other width gives none.
struct VoiceprintAudio {
  std::vector<float> samples;
  int32_t sample_rate = 0;
};
std::expected<VoiceprintAudio, records::AudioError> read_voiceprint_audio(
    const std::filesystem::path& wav_path);

// A stretch of a recording, in seconds from its start.
struct SpeechSpan {
  double start_secs = 0.0;
  double end_secs = 0.0;
};
// The stretches of one file that hold one speaker's speech.
struct SpeechSource {
  std::filesystem::path wav;
  std::vector<SpeechSpan> spans;
};

// The samples of the sources' stretches as the library would get them from each file,
// joined in order: a file's stretches in time order, overlaps taken once, each cut to the
// file's length. The files must share one sample rate.
std::expected<VoiceprintAudio, records::AudioError> read_speech(std::span<const SpeechSource> sources);

// The models folder's "diarization/embedding.onnx", or the failure that it is missing.
std::expected<std::filesystem::path, records::AudioError> embedding_model(const std::filesystem::path& models_dir);

// The embedding of samples already read: what extract_embedding_from_wav does after it has
// read its file (the model is still checked first).
std::expected<std::vector<float>, records::AudioError> extract_embedding(const VoiceprintAudio& audio,
                                                                         const std::filesystem::path& models_dir,
                                                                         const std::filesystem::path& lib_dir);

// Stored bytes → embedding; a length that is not a multiple of 4 fails.
std::expected<std::vector<float>, records::AudioError> embedding_from_blob(
    std::span<const uint8_t> blob);
// Embedding → stored bytes.
std::vector<uint8_t> embedding_to_blob(std::span<const float> embedding);

// Cosine similarity in 32-bit floats; 0 when either norm is below float epsilon;
// embeddings of different lengths fail.
std::expected<float, records::AudioError> cosine_similarity(std::span<const float> a,
                                                            std::span<const float> b);

}  // namespace tw::audio
