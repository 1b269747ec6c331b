// A recording read whole for the tests that check what a capture wrote: its format and
// every 16-bit sample, through the product's own reader (so a crash-left file with sizes
// of 0, or one cut short, reads to its end).
#pragma once

#include "wav/wav.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tw::test {

struct WavData {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::vector<std::int16_t> samples;  // interleaved, 16-bit PCM files only
};

inline std::expected<WavData, std::string> read_wav(const std::filesystem::path& path) {
  auto reader = wav::Reader::open(path);
  if (!reader) return std::unexpected(reader.error());
  WavData out;
  out.channels = reader->spec().channels;
  out.sample_rate = reader->spec().sample_rate;
  out.bits_per_sample = reader->spec().bits_per_sample;
  out.samples.resize(static_cast<std::size_t>(reader->len()));
  auto got = reader->read_i16(out.samples);
  if (!got) return std::unexpected(got.error());
  out.samples.resize(*got);
  return out;
}

}  // namespace tw::test
