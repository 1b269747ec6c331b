// The real speech recogniser in the tests: the whisper-cli that scripts/setup builds, the tiny
// model that tests/support/make_whisper_model.py writes for it (its decoder writes the same
// two segments in every 30-second window: "the meeting notes are ready" from 0.00 to 0.40 s
// and "please review them today" from 0.50 to 1.00 s), and speech made with espeak-ng.
// Targets that include this define WHISPER_CLI and WHISPER_MODEL_SCRIPT
// (tallywick_use_whisper_cli in tests/CMakeLists.txt).
#pragma once

#include "platform/process/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tw::test::whisper {

namespace fs = std::filesystem;

inline fs::path program() { return fs::path(WHISPER_CLI); }

// Runs a tool found on the search path; empty when it succeeded, else why not.
inline std::string run(const std::vector<std::string>& argv) {
  platform::ProcessOptions options;
  options.search_path = true;
  auto r = platform::run_process(argv, options);
  if (!r) return argv[0] + ": " + r.error().message;
  if (!r->success()) return argv[0] + " failed: " + r->stderr_text;
  return {};
}

// Why the real-recogniser tests cannot run here; empty when they can.
inline std::string missing_prerequisite() {
  std::error_code ec;
  if (!fs::exists(program(), ec))
    return "whisper-cli is not built at " + program().string() + " (run scripts/setup)";
  if (auto why = run({"/usr/bin/python3", "-c", "import numpy"}); !why.empty())
    return "python3-numpy is missing (run scripts/setup): " + why;
  for (const char* tool : {"espeak-ng", "sox"})
    if (auto why = run({tool, "--version"}); !why.empty()) return std::string(tool) + " is missing: " + why;
  return {};
}

// Skips the test where the recogniser is not built, unless the run requires it (the test
// script does, so a machine where setup did not build it fails instead of skipping).
#define TW_REQUIRE_WHISPER_CLI()                                                               \
  do {                                                                                         \
    if (auto why = ::tw::test::whisper::missing_prerequisite(); !why.empty()) {                \
      if (std::getenv("TALLYWICK_REQUIRE_WHISPER_CLI") != nullptr) FAIL() << why;              \
      GTEST_SKIP() << why;                                                                     \
    }                                                                                          \
  } while (0)

// Puts the real recogniser into a "bin" folder as the application's own copy.
inline void install(const fs::path& bin) {
  fs::create_directories(bin);
  fs::remove(bin / "whisper-cli");
  fs::create_symlink(program(), bin / "whisper-cli");
}

// Writes the generated model to `file` (for example models/"ggml-small.bin").
inline void write_model(const fs::path& file) {
  fs::create_directories(file.parent_path());
  auto why = run({"/usr/bin/python3", WHISPER_MODEL_SCRIPT, file.string()});
  ASSERT_TRUE(why.empty()) << why;
}

// `text` spoken by espeak-ng into a 16 kHz mono 16-bit WAV file at `out`; with
// `total_secs`, the speech is repeated and cut to that length.
inline void speak(const fs::path& out, const std::string& text, double total_secs = 0) {
  fs::create_directories(out.parent_path());
  const fs::path raw = out.string() + ".espeak.wav";
  auto why = run({"espeak-ng", "-w", raw.string(), text});
  ASSERT_TRUE(why.empty()) << why;
  std::vector<std::string> sox = {"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", out.string()};
  if (total_secs > 0) {
    for (const char* a : {"pad", "0", "1", "repeat", "-"}) sox.push_back(a);
    for (const auto& a : {std::string("trim"), std::string("0"), std::to_string(total_secs)}) sox.push_back(a);
  }
  why = run(sox);
  ASSERT_TRUE(why.empty()) << why;
  fs::remove(raw);
}

// The standard output and standard error of `whisper-cli --help`.
inline std::string help_text() {
  auto r = platform::run_process({program().string(), "--help"}, {});
  if (!r) return {};
  return r->stdout_text + r->stderr_text;
}

}  // namespace tw::test::whisper
