// The real programs and libraries some tests run (those scripts/setup builds or installs):
// running a tool, linking one into an installation's folder, speech made with espeak-ng and
// sox, and the one rule for a test whose tools are missing here: it is skipped, unless the run
// requires them (scripts/test sets TALLYWICK_REQUIRE_*, so a machine where setup did not build
// them fails instead). The tools' own headers (whisper_cli.hpp, llama_cli.hpp,
// embedding_library.hpp, diarization_library.hpp) say where each one is and what it needs.
#pragma once

#include "platform/process/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tw::test::tools {

namespace fs = std::filesystem;

// Runs a program, found on the search path; empty when it succeeded, else why not.
inline std::string run(const std::vector<std::string>& argv) {
  platform::ProcessOptions options;
  options.search_path = true;
  auto r = platform::run_process(argv, options);
  if (!r) return argv[0] + ": " + r.error().message;
  if (!r->success()) return argv[0] + " failed: " + r->stderr_text;
  return {};
}

// The standard output and standard error of `program --help` (empty when it does not start).
inline std::string help_text(const fs::path& program) {
  auto r = platform::run_process({program.string(), "--help"}, {});
  if (!r) return {};
  return r->stdout_text + r->stderr_text;
}

// Why python3 cannot import `modules` (as an import statement lists them, "numpy, yaml");
// `packages` names the Debian packages that hold them. Empty when it can.
inline std::string missing_python_modules(const std::string& modules, const std::string& packages) {
  if (auto why = run({"/usr/bin/python3", "-c", "import " + modules}); !why.empty())
    return packages + " is missing (run scripts/setup): " + why;
  return {};
}

// Why speak() cannot run here (espeak-ng or sox is missing); empty when it can.
inline std::string missing_speech_tools() {
  for (const char* tool : {"espeak-ng", "sox"})
    if (auto why = run({tool, "--version"}); !why.empty()) return std::string(tool) + " is missing: " + why;
  return {};
}

// Whether this run requires what the environment variable stands for: a test that lacks it
// then fails instead of skipping.
inline bool required(const char* variable) { return std::getenv(variable) != nullptr; }

// Skips the test when `missing` (an expression giving why it cannot run, empty when it can)
// is not empty, or fails it when the environment variable `require_variable` is set.
#define TW_REQUIRE_REAL_TOOL(missing, require_variable)                 \
  do {                                                                  \
    if (auto why = (missing); !why.empty()) {                           \
      if (::tw::test::tools::required(require_variable)) FAIL() << why; \
      GTEST_SKIP() << why;                                              \
    }                                                                   \
  } while (0)

// Puts `file` into `bin` as `name` (a symbolic link), replacing what was there.
inline void link_into(const fs::path& bin, const fs::path& file, const std::string& name) {
  fs::create_directories(bin);
  fs::remove(bin / name);
  fs::create_symlink(file, bin / name);
}

// How speak() says its text: in espeak-ng's `voice` (its default when null) and, with
// `total_secs`, repeated with a second's pause between and cut to that length.
struct Speech {
  const char* voice = nullptr;
  double total_secs = 0;
};

// `text` spoken by espeak-ng into a 16 kHz mono 16-bit WAV file at `out`, as recordings are.
inline void speak(const fs::path& out, const std::string& text, const Speech& how = {}) {
  fs::create_directories(out.parent_path());
  const fs::path raw = out.string() + ".espeak.wav";
  std::vector<std::string> espeak = {"espeak-ng"};
  if (how.voice != nullptr) espeak.insert(espeak.end(), {"-v", how.voice});
  espeak.insert(espeak.end(), {"-w", raw.string(), text});
  auto why = run(espeak);
  ASSERT_TRUE(why.empty()) << why;
  std::vector<std::string> sox = {"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", out.string()};
  if (how.total_secs > 0) {
    for (const char* a : {"pad", "0", "1", "repeat", "-"}) sox.push_back(a);
    for (const auto& a : {std::string("trim"), std::string("0"), std::to_string(how.total_secs)}) sox.push_back(a);
  }
  why = run(sox);
  ASSERT_TRUE(why.empty()) << why;
  fs::remove(raw);
}

}  // namespace tw::test::tools
