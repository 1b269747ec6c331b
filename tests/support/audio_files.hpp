// Real audio files for the import and read-back tests: a spoken WAV from espeak-ng (a sox
// tone when espeak-ng is missing), an MP3 that libsndfile encodes with LAME, and a FLAC of
// hours of silence in a few kilobytes.
#pragma once

#include "support/recorded_audio.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tw::test {

inline std::filesystem::path make_speech_wav(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  if (wait_for(spawn({"espeak-ng", "-w", path.string(), "The quarterly budget review starts now."})) == 0) return path;
  EXPECT_EQ(wait_for(spawn({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", path.string(), "synth", "1", "sine",
                            "440", "vol", "0.5"})),
            0)
      << "neither espeak-ng nor sox made a WAV";
  return path;
}

// One second of a 440 Hz tone as MPEG-1/2 Layer III.
inline std::filesystem::path make_mp3(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(f, nullptr) << "libsndfile cannot write MP3: " << sf_strerror(nullptr);
  if (!f) return path;
  std::vector<short> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<short>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
  sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
  return path;
}

// `secs` of 16 kHz mono 16-bit silence as FLAC, written frame by frame (blocks of 65,535
// samples, each one constant subframe): ten hours take about 130 KB and decode to 1.15 GB
// of samples.
inline std::filesystem::path make_silent_flac(const std::filesystem::path& path, std::uint64_t secs) {
  constexpr std::uint32_t kRate = 16000, kBlock = 65535;
  const std::uint64_t total = secs * kRate;
  auto crc8 = [](const std::string& s) {
    unsigned char c = 0;
    for (unsigned char b : s) {
      c ^= b;
      for (int i = 0; i < 8; ++i) c = static_cast<unsigned char>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
    }
    return static_cast<char>(c);
  };
  auto crc16 = [](const std::string& s) {
    std::uint16_t c = 0;
    for (unsigned char b : s) {
      c ^= static_cast<std::uint16_t>(b << 8);
      for (int i = 0; i < 8; ++i) c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1);
    }
    return c;
  };
  std::string out = "fLaC";
  out += std::string("\x80\x00\x00\x22", 4);  // the last metadata block: STREAMINFO, 34 bytes
  out += std::string("\xFF\xFF\xFF\xFF", 4);  // smallest and largest block
  out += std::string(6, '\0');                  // frame sizes unknown
  // 20 bits of rate, 3 of channels - 1, 5 of bits - 1, 36 of sample count.
  const std::uint64_t packed = (std::uint64_t{kRate} << 44) | (std::uint64_t{15} << 36) | total;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((packed >> (8 * i)) & 0xFF));
  out += std::string(16, '\0');  // no MD5
  std::uint64_t frame = 0;
  for (std::uint64_t done = 0; done < total; done += kBlock, ++frame) {
    const auto block = static_cast<std::uint32_t>(std::min<std::uint64_t>(kBlock, total - done));
    std::string f("\xFF\xF8\x75\x08", 4);  // fixed blocks, 16-bit size at the end, 16 kHz, mono, 16 bits
    if (frame < 0x80) {
      f.push_back(static_cast<char>(frame));
    } else if (frame < 0x800) {
      f.push_back(static_cast<char>(0xC0 | (frame >> 6)));
      f.push_back(static_cast<char>(0x80 | (frame & 0x3F)));
    } else {
      f.push_back(static_cast<char>(0xE0 | (frame >> 12)));
      f.push_back(static_cast<char>(0x80 | ((frame >> 6) & 0x3F)));
      f.push_back(static_cast<char>(0x80 | (frame & 0x3F)));
    }
    f.push_back(static_cast<char>((block - 1) >> 8));
    f.push_back(static_cast<char>((block - 1) & 0xFF));
    f.push_back(crc8(f));
    f += std::string(3, '\0');  // a constant subframe of value 0
    const std::uint16_t c = crc16(f);
    f.push_back(static_cast<char>(c >> 8));
    f.push_back(static_cast<char>(c & 0xFF));
    out += f;
  }
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
  return path;
}

}  // namespace tw::test
