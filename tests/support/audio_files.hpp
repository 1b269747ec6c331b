// Real audio files for the import and read-back tests: a spoken WAV from espeak-ng (a sox
// tone when espeak-ng is missing) and an MP3 that libsndfile encodes with LAME (sox in
// Debian has no MP3 writer).
#pragma once

#include "support/recorded_audio.hpp"

#include <sndfile.h>

#include <cmath>
#include <filesystem>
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

}  // namespace tw::test
