// Writes small WAV files of any layout for the transcription tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace tw::test {

struct WavLayout {
  uint32_t rate = 16000;
  uint16_t channels = 1;
  uint16_t bits = 16;
  uint16_t format = 1;  // 1 PCM, 3 float
};

inline void put_le(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// `data` holds the raw sample bytes; `declared` overrides the data chunk's size field.
inline std::string wav_bytes(const WavLayout& l, const std::string& data,
                             std::optional<uint32_t> declared = std::nullopt) {
  std::string out = "RIFF";
  put_le(out, static_cast<uint32_t>(36 + data.size()), 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, l.format, 2);
  put_le(out, l.channels, 2);
  put_le(out, l.rate, 4);
  put_le(out, l.rate * l.channels * l.bits / 8, 4);
  put_le(out, l.channels * l.bits / 8, 2);
  put_le(out, l.bits, 2);
  out += "data";
  put_le(out, declared.value_or(static_cast<uint32_t>(data.size())), 4);
  return out + data;
}

inline std::string i16_data(const std::vector<int16_t>& samples) {
  std::string d;
  for (int16_t s : samples) put_le(d, static_cast<uint16_t>(s), 2);
  return d;
}

inline std::filesystem::path write_wav(const std::filesystem::path& path, const WavLayout& l,
                                       const std::string& data) {
  std::ofstream(path, std::ios::binary) << wav_bytes(l, data);
  return path;
}

inline std::filesystem::path write_wav16(const std::filesystem::path& path,
                                         const std::vector<int16_t>& samples) {
  return write_wav(path, WavLayout{}, i16_data(samples));
}

// A 16 kHz mono 16-bit file of `count` samples where sample i holds (i % 20000) - 10000.
inline std::filesystem::path write_ramp_wav(const std::filesystem::path& path, uint64_t count) {
  std::string d;
  d.reserve(count * 2);
  for (uint64_t i = 0; i < count; ++i) put_le(d, static_cast<uint16_t>(static_cast<int16_t>(i % 20000) - 10000), 2);
  return write_wav(path, WavLayout{}, d);
}

// Reads the 16-bit samples of a canonical 44-byte-header file.
inline std::vector<int16_t> read_wav16(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> out;
  for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) |
                                       (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  }
  return out;
}

}  // namespace tw::test
