// Speaker diarisation on the real library in the tests: the tests' own diarisation program
// (tests/embedding_library) put into a bin folder beside the library, the models that
// tests/support/make_diarization_models.py writes, and generated recordings whose turns
// are known: tones of different pitch or espeak-ng voices, with silence between turns.
// Targets that include this define EMBEDDING_LIBRARY_DIR, DIARIZATION_PROGRAM and
// DIARIZATION_MODELS_SCRIPT (tallywick_use_diarization_library).
#pragma once

#include "support/embedding_library.hpp"
#include "support/temp_dir.hpp"

#include <sndfile.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tw::test::diarization {

namespace fs = std::filesystem;

inline constexpr int kRate = 16000;

// Voices the generated embedding model tells apart.
inline constexpr const char* kVoices[] = {"en-us", "en-us+f4", "en-us+m7"};
inline constexpr double kTones[] = {350.0, 1000.0, 1900.0};

// Copies the program into `bin` (it loads the library from its own folder) and links the
// library and its runtime beside it.
inline void install_program(const fs::path& bin) {
  embedding::install_library(bin);
  fs::copy_file(DIARIZATION_PROGRAM, bin / "sherpa-onnx-offline-speaker-diarization",
                fs::copy_options::overwrite_existing);
}

// Writes segmentation.onnx and voices.onnx into `dir`.
inline void write_models(const fs::path& dir) {
  auto why = tools::run({"/usr/bin/python3", DIARIZATION_MODELS_SCRIPT, dir.string()});
  ASSERT_TRUE(why.empty()) << why;
}

// Places the generated models as the models folder's "diarization/segmentation.onnx" and
// "diarization/embedding.onnx" (the embedding model serves the voiceprints too).
inline void use_models(const fs::path& generated, const fs::path& models_dir) {
  fs::create_directories(models_dir / "diarization");
  fs::copy_file(generated / "segmentation.onnx", models_dir / "diarization" / "segmentation.onnx",
                fs::copy_options::overwrite_existing);
  fs::copy_file(generated / "voices.onnx", models_dir / "diarization" / "embedding.onnx",
                fs::copy_options::overwrite_existing);
}

// One turn of a recording as it was made: the speaker's index and its extent.
struct Turn {
  int speaker = 0;
  double start_secs = 0.0;
  double end_secs = 0.0;
};

inline std::vector<float> read_mono(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  if (f == nullptr) return {};
  std::vector<float> frames(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  sf_readf_float(f, frames.data(), info.frames);
  sf_close(f);
  std::vector<float> mono;
  for (size_t i = 0; i < frames.size(); i += static_cast<size_t>(info.channels)) mono.push_back(frames[i]);
  return mono;
}

inline void write_wav(const fs::path& path, const std::vector<float>& samples) {
  fs::create_directories(path.parent_path());
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
}

// `secs` of a tone of the speaker's pitch.
inline std::vector<float> tone_clip(int speaker, double secs) {
  std::vector<float> clip(static_cast<size_t>(secs * kRate));
  for (size_t i = 0; i < clip.size(); ++i) {
    clip[i] = 0.25f * static_cast<float>(std::sin(2.0 * M_PI * kTones[speaker] * static_cast<double>(i) / kRate));
  }
  return clip;
}

// `text` in the speaker's espeak-ng voice, its leading and trailing silence cut off
// (`scratch` gets the files on the way).
inline std::vector<float> speech_clip(const fs::path& scratch, int speaker, const char* text) {
  static int clips = 0;
  const fs::path raw = scratch / ("clip" + std::to_string(clips++) + ".wav");
  tools::speak(raw, text, {.voice = kVoices[speaker]});
  const fs::path trimmed = raw.string() + ".trimmed.wav";
  auto why = tools::run({"sox", raw.string(), trimmed.string(), "silence", "1", "0.01", "-50d", "reverse", "silence",
                         "1", "0.01", "-50d", "reverse"});
  EXPECT_TRUE(why.empty()) << why;
  return read_mono(trimmed);
}

// Builds a 16 kHz mono 16-bit recording turn by turn, each turn followed by a pause.
class Recording {
 public:
  explicit Recording(fs::path scratch) : scratch_(std::move(scratch)) {}

  Recording& tone(int speaker, double secs) { return add(speaker, tone_clip(speaker, secs)); }
  Recording& speech(int speaker, const char* text) { return add(speaker, speech_clip(scratch_, speaker, text)); }
  Recording& pause(double secs) {
    samples_.resize(samples_.size() + static_cast<size_t>(secs * kRate), 0.0f);
    return *this;
  }

  const std::vector<Turn>& turns() const { return turns_; }
  int speakers() const {
    int n = 0;
    for (const auto& t : turns_) n = std::max(n, t.speaker + 1);
    return n;
  }
  fs::path write(const fs::path& path) const {
    write_wav(path, samples_);
    return path;
  }

 private:
  Recording& add(int speaker, const std::vector<float>& clip) {
    const double start = static_cast<double>(samples_.size()) / kRate;
    samples_.insert(samples_.end(), clip.begin(), clip.end());
    turns_.push_back({speaker, start, static_cast<double>(samples_.size()) / kRate});
    return pause(1.0);
  }

  fs::path scratch_;
  std::vector<float> samples_;
  std::vector<Turn> turns_;
};

// Why the real diarisation tests cannot run here; empty when they can.
inline std::string missing_prerequisite() {
  if (auto why = embedding::missing_prerequisite(); !why.empty()) return why;
  std::error_code ec;
  if (!fs::exists(DIARIZATION_PROGRAM, ec)) return std::string("the diarisation program is not built: ") + DIARIZATION_PROGRAM;
  return {};
}

// Skips the test where the prerequisites are absent, or fails it where the run requires the
// embedding library (the program is built beside it).
#define TW_REQUIRE_DIARIZATION_LIBRARY() \
  TW_REQUIRE_REAL_TOOL(::tw::test::diarization::missing_prerequisite(), "TALLYWICK_REQUIRE_EMBEDDING_LIBRARY")

}  // namespace tw::test::diarization
