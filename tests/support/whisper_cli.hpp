// The real speech recogniser in the tests: the whisper-cli that scripts/setup builds, the tiny
// model that tests/support/make_whisper_model.py writes for it (its decoder writes the same
// two segments in every 30-second window: "the meeting notes are ready" from 0.00 to 0.40 s
// and "please review them today" from 0.50 to 1.00 s); speech to feed it is tools::speak.
// Targets that include this define WHISPER_CLI and WHISPER_MODEL_SCRIPT
// (tallywick_use_whisper_cli in tests/CMakeLists.txt).
#pragma once

#include "support/real_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tw::test::whisper {

namespace fs = std::filesystem;

inline fs::path program() { return fs::path(WHISPER_CLI); }

// Why the real-recogniser tests cannot run here; empty when they can.
inline std::string missing_prerequisite() {
  std::error_code ec;
  if (!fs::exists(program(), ec))
    return "whisper-cli is not built at " + program().string() + " (run scripts/setup)";
  if (auto why = tools::missing_python_modules("numpy", "python3-numpy"); !why.empty()) return why;
  return tools::missing_speech_tools();
}

// Skips the test where the recogniser cannot run, or fails it where the run requires it.
#define TW_REQUIRE_WHISPER_CLI() \
  TW_REQUIRE_REAL_TOOL(::tw::test::whisper::missing_prerequisite(), "TALLYWICK_REQUIRE_WHISPER_CLI")

// Puts the real recogniser into a "bin" folder as the application's own copy.
inline void install(const fs::path& bin) { tools::link_into(bin, program(), "whisper-cli"); }

// Writes the generated model to `file` (for example models/"ggml-small.bin").
inline void write_model(const fs::path& file) {
  fs::create_directories(file.parent_path());
  auto why = tools::run({"/usr/bin/python3", WHISPER_MODEL_SCRIPT, file.string()});
  ASSERT_TRUE(why.empty()) << why;
}

// The standard output and standard error of `whisper-cli --help`.
inline std::string help_text() { return tools::help_text(program()); }

}  // namespace tw::test::whisper
