// The real speaker-embedding library in the tests: where scripts/setup put it, the small
// models that tests/support/make_embedding_models.py writes for it, and two espeak-ng voices
// of clearly different timbre with sentences for tools::speak to say.
// Targets that include this define EMBEDDING_LIBRARY_DIR and EMBEDDING_MODELS_SCRIPT.
#pragma once

#include "audio/voiceprint.hpp"
#include "support/real_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

// Why the real-library tests cannot run here; empty when they can.
inline std::string missing_prerequisite() {
  std::error_code ec;
  if (!fs::exists(library_dir() / audio::kEmbeddingLibraryName, ec))
    return "the embedding library is not installed at " + library_dir().string() + " (run scripts/setup)";
  if (auto why = tools::missing_python_modules("onnx", "python3-onnx"); !why.empty()) return why;
  return tools::missing_speech_tools();
}

// Skips the test where the prerequisites are absent, or fails it where the run requires them.
#define TW_REQUIRE_EMBEDDING_LIBRARY() \
  TW_REQUIRE_REAL_TOOL(::tw::test::embedding::missing_prerequisite(), "TALLYWICK_REQUIRE_EMBEDDING_LIBRARY")

// Puts the library and its runtime into `bin` as the diarisation download does (the C
// library finds the runtime beside itself).
inline void install_library(const fs::path& bin) {
  for (const char* name : {"libsherpa-onnx-c-api.so", "libonnxruntime.so"})
    tools::link_into(bin, library_dir() / name, name);
}

// Writes voice.onnx, frames.onnx and unfitting.onnx into `dir`.
inline void write_models(const fs::path& dir) {
  auto why = tools::run({"/usr/bin/python3", EMBEDDING_MODELS_SCRIPT, dir.string(), std::to_string(kVoiceDim)});
  ASSERT_TRUE(why.empty()) << why;
}

// Places one of the generated models as the models folder's "diarization/embedding.onnx".
inline void use_model(const fs::path& generated, const fs::path& models_dir) {
  fs::create_directories(models_dir / "diarization");
  fs::copy_file(generated, models_dir / "diarization" / "embedding.onnx", fs::copy_options::overwrite_existing);
}

}  // namespace tw::test::embedding
