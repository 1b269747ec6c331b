// The real language-model tool in the tests: the llama-cli that scripts/setup builds and the
// tiny model that tests/support/make_llama_model.py writes for it with the gguf-py kept
// beside the program. Whatever the prompt, greedy (and low-temperature) decoding of that
// model prints kGeneratedRecap and stops.
// Targets that include this define LLAMA_CLI, LLAMA_GGUF_PY and LLAMA_MODEL_SCRIPT
// (tallywick_use_llama_cli in tests/CMakeLists.txt).
#pragma once

#include "platform/process/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tw::test::llama {

namespace fs = std::filesystem;

// What the generated model answers (RECAP in make_llama_model.py).
inline constexpr const char* kGeneratedRecap =
    R"J({"summary":"The generated model read the budget review.",)J"
    R"J("key_points":["The budget review is on Monday"],)J"
    R"J("action_items":["[Ana] to send the design notes (by Friday)"],)J"
    R"J("decisions":["Keep the launch date"],"open_questions":[]})J";
inline constexpr const char* kGeneratedSummary = "The generated model read the budget review.";

inline fs::path program() { return fs::path(LLAMA_CLI); }

// Why the real-tool tests cannot run here; empty when they can.
inline std::string missing_prerequisite() {
  std::error_code ec;
  if (!fs::exists(program(), ec)) return "llama-cli is not built at " + program().string() + " (run scripts/setup)";
  if (!fs::exists(fs::path(LLAMA_GGUF_PY) / "gguf", ec))
    return "gguf-py is missing beside llama-cli at " + std::string(LLAMA_GGUF_PY) + " (run scripts/setup)";
  auto r = platform::run_process({"/usr/bin/python3", "-c", "import numpy, yaml"});
  if (!r || !r->success())
    return "python3-numpy or python3-yaml is missing (run scripts/setup): " + (r ? r->stderr_text : r.error().message);
  return {};
}

// Skips the test where the tool is not built, unless the run requires it (the test script
// does, so a machine where setup did not build it fails instead of skipping).
#define TW_REQUIRE_LLAMA_CLI()                                                                 \
  do {                                                                                         \
    if (auto why = ::tw::test::llama::missing_prerequisite(); !why.empty()) {                  \
      if (std::getenv("TALLYWICK_REQUIRE_LLAMA_CLI") != nullptr) FAIL() << why;                \
      GTEST_SKIP() << why;                                                                     \
    }                                                                                          \
  } while (0)

// Puts the real tool into a "bin" folder as the application's own copy.
inline void install(const fs::path& bin) {
  fs::create_directories(bin);
  fs::remove(bin / "llama-cli");
  fs::create_symlink(program(), bin / "llama-cli");
}

// Writes the generated model to `file` (for example models/"Phi-4-mini-instruct-Q4_K_M.gguf").
inline void write_model(const fs::path& file) {
  fs::create_directories(file.parent_path());
  auto r = platform::run_process({"/usr/bin/python3", LLAMA_MODEL_SCRIPT, LLAMA_GGUF_PY, file.string()});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_TRUE(r->success()) << r->stderr_text;
}

// The standard output and standard error of `llama-cli --help`.
inline std::string help_text() {
  auto r = platform::run_process({program().string(), "--help"}, {});
  if (!r) return {};
  return r->stdout_text + r->stderr_text;
}

}  // namespace tw::test::llama
