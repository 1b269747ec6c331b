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
