// A long 16 kHz mono 16-bit recording of noise, for the benchmarks that read one back.
// Its header's sizes are left 0 (the reader then takes the file to its end), so a file of
// any length is written the same way.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace tw::bench {

// False when the file could not be written.
inline bool write_noise_recording(const std::filesystem::path& path, double secs) {
  const uint64_t samples = static_cast<uint64_t>(secs * 16000);
  std::ofstream out(path, std::ios::binary);
  std::string header(44, '\0');
  std::memcpy(header.data(), "RIFF", 4);
  std::memcpy(header.data() + 8, "WAVEfmt ", 8);
  std::memcpy(header.data() + 36, "data", 4);
  out.write(header.data(), 44);
  std::vector<int16_t> block(16000);
  std::mt19937 rng(7);
  for (auto& s : block) s = static_cast<int16_t>(rng() & 0xFFFF);
  for (uint64_t done = 0; done < samples; done += block.size())
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
  return out.good();
}

}  // namespace tw::bench
