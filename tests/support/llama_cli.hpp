// The real language-model tool in the tests: the llama-cli that scripts/setup builds and the
// tiny model that tests/support/make_llama_model.py writes for it with the gguf-py kept
// beside the program. Whatever the prompt, greedy (and low-temperature) decoding of that
// model prints kGeneratedRecap and stops.
// Targets that include this define LLAMA_CLI, LLAMA_GGUF_PY and LLAMA_MODEL_SCRIPT
// (tallywick_use_llama_cli in tests/CMakeLists.txt).
#pragma once

#include "support/real_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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
  return tools::missing_python_modules("numpy, yaml", "python3-numpy or python3-yaml");
}

// Skips the test where the tool cannot run, or fails it where the run requires it.
#define TW_REQUIRE_LLAMA_CLI() \
  TW_REQUIRE_REAL_TOOL(::tw::test::llama::missing_prerequisite(), "TALLYWICK_REQUIRE_LLAMA_CLI")

// Puts the real tool into a "bin" folder as the application's own copy.
inline void install(const fs::path& bin) { tools::link_into(bin, program(), "llama-cli"); }

// Writes the generated model to `file` (for example models/"Phi-4-mini-instruct-Q4_K_M.gguf").
inline void write_model(const fs::path& file) {
  fs::create_directories(file.parent_path());
  auto why = tools::run({"/usr/bin/python3", LLAMA_MODEL_SCRIPT, LLAMA_GGUF_PY, file.string()});
  ASSERT_TRUE(why.empty()) << why;
}

// The standard output and standard error of `llama-cli --help`.
inline std::string help_text() { return tools::help_text(program()); }

}  // namespace tw::test::llama
