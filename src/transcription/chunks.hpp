// The chunk plan of long recordings: where overlapping chunks lie, writing one chunk to
// its own WAV file, and merging the chunks' transcripts on the recording's time line.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "records/errors.hpp"
#include "transcription/types.hpp"

namespace tw::transcription {

// The chunk plan's numbers, in samples at 16 kHz; the step between chunk starts is a
// chunk less its overlap, and the plan's log line reports these same lengths.
inline constexpr uint64_t kChunkMinSamples = 5'760'000;    // 360 s: shorter is not chunked
inline constexpr uint64_t kChunkSamples = 4'800'000;       // 300 s
inline constexpr uint64_t kChunkOverlapSamples = 480'000;  // 30 s
inline constexpr uint64_t kChunkStepSamples = kChunkSamples - kChunkOverlapSamples;  // 270 s

struct AudioChunk {
  uint64_t start_sample = 0;  // inclusive
  uint64_t end_sample = 0;    // exclusive
  double start_secs = 0.0;
  double duration_secs = 0.0;
  uint64_t index = 0;
  uint64_t total = 0;

  bool operator==(const AudioChunk&) const = default;
};

// No plan (std::nullopt) for a recording under 360 s; reads only the WAV header.
std::expected<std::optional<std::vector<AudioChunk>>, records::TranscriptionError>
plan_audio_chunks(const std::filesystem::path& wav_path);

// The chunks of a recording of `total_samples` samples (at least 5,760,000).
std::vector<AudioChunk> chunk_plan_for(uint64_t total_samples);

// The bytes the chunk files of `chunks` take together on disk.
uint64_t chunk_file_bytes(const std::vector<AudioChunk>& chunks);

// Refuses to write chunk files of `bytes` in all to a `folder` that has no room for them;
// the error names the size needed and the temporary folder `folder` was made in.
std::expected<void, records::TranscriptionError> room_for_chunk_files(const std::filesystem::path& folder,
                                                                      uint64_t bytes);

// Writes folder/"chunk_{index}.wav" (16 kHz mono 16-bit) from the recording's samples
// [start_sample, end_sample), once the folder is known to have room for it. The recording
// is read from the chunk's first sample on, so each chunk costs only its own bytes.
std::expected<std::filesystem::path, records::TranscriptionError> write_chunk_wav(
    const std::filesystem::path& wav_path, const AudioChunk& chunk,
    const std::filesystem::path& folder);

// As write_chunk_wav, also reporting the bytes read from the recording.
std::expected<std::filesystem::path, records::TranscriptionError> write_chunk_wav_counted(
    const std::filesystem::path& wav_path, const AudioChunk& chunk,
    const std::filesystem::path& folder, uint64_t* bytes_read);

// Joins (offset secs, result) pairs, in the order given, into one result on the
// recording's time line, dropping what the overlaps produced twice.
TranscriptionResult merge_chunk_results(std::vector<std::pair<double, TranscriptionResult>> chunks);

}  // namespace tw::transcription
