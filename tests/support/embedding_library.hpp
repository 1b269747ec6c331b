// The real speaker-embedding library in the tests: where scripts/setup put it, the small
// models that tests/support/make_embedding_models.py writes for it, and speech in two
// different synthetic voices (espeak-ng, converted to recordings' 16 kHz mono by sox).
// Targets that include this define EMBEDDING_LIBRARY_DIR and EMBEDDING_MODELS_SCRIPT.
#pragma once

#include "audio/voiceprint.hpp"
#include "platform/process/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tw::test::embedding {

namespace fs = std::filesystem;

// Dimension of the voice model the tests generate.
inline constexpr int kVoiceDim = 32;

// Two voices whose timbre differs clearly (a male and a female variant).
inline constexpr const char* kVoiceA = "en-us";
inline constexpr const char* kVoiceB = "en-us+f4";
inline constexpr const char* kSentence1 =
    "The quarterly budget review starts on Monday morning, and everyone should bring their notes.";
inline constexpr const char* kSentence2 =
    "Please send the updated design document to the whole team before the end of the week.";

inline fs::path library_dir() { return fs::path(EMBEDDING_LIBRARY_DIR); }

inline std::string run(const std::vector<std::string>& argv) {
  platform::ProcessOptions options;
  options.search_path = true;
  auto r = platform::run_process(argv, options);
  if (!r) return argv[0] + ": " + r.error().message;
  if (!r->success()) return argv[0] + " failed: " + r->stderr_text;
  return {};
}

// Why the real-library tests cannot run here; empty when they can.
inline std::string missing_prerequisite() {
  std::error_code ec;
  if (!fs::exists(library_dir() / audio::kEmbeddingLibraryName, ec))
    return "the embedding library is not installed at " + library_dir().string() + " (run scripts/setup)";
  if (auto why = run({"/usr/bin/python3", "-c", "import onnx"}); !why.empty())
    return "python3-onnx is missing (run scripts/setup): " + why;
  for (const char* tool : {"espeak-ng", "sox"})
    if (auto why = run({tool, "--version"}); !why.empty()) return std::string(tool) + " is missing: " + why;
  return {};
}

// Skips the test where the prerequisites are absent, unless the run requires them (the
// test script does, so a fresh machine that lacks them fails instead of skipping).
#define TW_REQUIRE_EMBEDDING_LIBRARY()                                                         \
  do {                                                                                         \
    if (auto why = ::tw::test::embedding::missing_prerequisite(); !why.empty()) {              \
      if (std::getenv("TALLYWICK_REQUIRE_EMBEDDING_LIBRARY") != nullptr) FAIL() << why;        \
      GTEST_SKIP() << why;                                                                     \
    }                                                                                          \
  } while (0)

// Puts the library and its runtime into `bin` as the diarisation download does (the C
// library finds the runtime beside itself).
inline void install_library(const fs::path& bin) {
  fs::create_directories(bin);
  for (const char* name : {"libsherpa-onnx-c-api.so", "libonnxruntime.so"}) {
    fs::remove(bin / name);
    fs::create_symlink(library_dir() / name, bin / name);
  }
}

// Writes voice.onnx, frames.onnx and unfitting.onnx into `dir`.
inline void write_models(const fs::path& dir) {
  auto why = run({"/usr/bin/python3", EMBEDDING_MODELS_SCRIPT, dir.string(), std::to_string(kVoiceDim)});
  ASSERT_TRUE(why.empty()) << why;
}

// Places one of the generated models as the models folder's "diarization/embedding.onnx".
inline void use_model(const fs::path& generated, const fs::path& models_dir) {
  fs::create_directories(models_dir / "diarization");
  fs::copy_file(generated, models_dir / "diarization" / "embedding.onnx", fs::copy_options::overwrite_existing);
}

// `text` spoken by `voice` into a 16 kHz mono 16-bit WAV file at `out`.
inline void speak(const fs::path& out, const char* voice, const char* text) {
  fs::create_directories(out.parent_path());
  const fs::path raw = out.string() + ".espeak.wav";
  auto why = run({"espeak-ng", "-v", voice, "-w", raw.string(), text});
  ASSERT_TRUE(why.empty()) << why;
  why = run({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", out.string()});
  ASSERT_TRUE(why.empty()) << why;
  fs::remove(raw);
}

}  // namespace tw::test::embedding
