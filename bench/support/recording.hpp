// The benchmarks' recordings in the program's own format, written by its own WAV writer.
#pragma once

#include "wav/wav.hpp"

#include <cstdint>
#include <filesystem>

namespace tw::bench {

// `samples` samples, sample i being `sample_at(i)`; false when the file could not be written.
template <typename SampleAt>
bool write_recording_samples(const std::filesystem::path& path, std::uint64_t samples, SampleAt&& sample_at) {
  auto writer = wav::Writer::create(path, wav::kBulkFile);
  if (!writer) return false;
  for (std::uint64_t i = 0; i < samples; ++i)
    if (!writer->write(static_cast<std::int16_t>(sample_at(i)))) return false;
  return writer->finalize().has_value();
}

// A square wave of ±amplitude, 400 Hz at the recording rate (20 samples a half period).
inline std::int16_t square_sample(std::uint64_t i, std::int16_t amplitude) {
  return (i / 20) % 2 ? amplitude : static_cast<std::int16_t>(-amplitude);
}

}  // namespace tw::bench
