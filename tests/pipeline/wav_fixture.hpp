// Tiny WAV writer for test fixtures: 16 kHz mono 16-bit PCM with a canonical 44-byte header.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace tw::test {

inline void put_le(std::ofstream& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline void write_wav16(const std::filesystem::path& path, const std::vector<int16_t>& samples,
                        uint32_t rate = 16000) {
  std::ofstream out(path, std::ios::binary);
  const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  put_le(out, 36 + data, 4);
  out.write("WAVEfmt ", 8);
  put_le(out, 16, 4);
  put_le(out, 1, 2);
  put_le(out, 1, 2);
  put_le(out, rate, 4);
  put_le(out, rate * 2, 4);
  put_le(out, 2, 2);
  put_le(out, 16, 2);
  out.write("data", 4);
  put_le(out, data, 4);
  for (int16_t s : samples) put_le(out, static_cast<uint16_t>(s), 2);
}

// A channel built from (seconds, amplitude) pieces of a 440 Hz tone; amplitude 0 is silence.
struct Piece {
  double secs;
  double amplitude;
};

inline std::vector<int16_t> tone_track(const std::vector<Piece>& pieces, double freq = 440.0) {
  std::vector<int16_t> out;
  for (const auto& p : pieces) {
    const auto n = static_cast<std::size_t>(p.secs * 16000.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(out.size()) / 16000.0;
      out.push_back(static_cast<int16_t>(std::lround(p.amplitude * std::sin(2.0 * M_PI * freq * t))));
    }
  }
  return out;
}

}  // namespace tw::test
