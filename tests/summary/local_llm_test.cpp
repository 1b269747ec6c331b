// Local recap over the fake llama-cli: tool and model look-up, the exact arguments, the
// private prompt file, failures, and the reading of the tool's output.
#include "summary/local_llm.hpp"

#include "persona/persona.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace tw::summary {
namespace {

namespace fs = std::filesystem;
using records::LocalLlmModel;
using records::PersonaId;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kRecapJson = R"J({"summary":"Launch on track.","key_points":["Beta opens May 2"],"action_items":["[Ana] to ship (by Friday)"],"decisions":[],"open_questions":[]})J";

// A data folder with bin/llama-cli (the fake) and models/<file>.
struct Rig {
  test::TempDir tmp;
  fs::path bin = tmp / "bin";
  fs::path models = tmp / "models";
  fs::path empty_path_dir = tmp / "nothing-on-path";

  explicit Rig(bool with_tool = true, bool with_model = true) {
    fs::create_directories(bin);
    fs::create_directories(models);
    fs::create_directories(empty_path_dir);
    if (with_tool) fs::copy_file(FAKE_LLAMA_CLI, bin / "llama-cli");
    if (with_model) {
      test::write_file(models / "Phi-4-mini-instruct-Q4_K_M.gguf", "gguf");
      test::write_file(models / "gemma-3-1b-it-Q4_K_M.gguf", "gguf");
    }
    // Nothing on the search path unless a test puts it there.
    ::setenv("PATH", empty_path_dir.c_str(), 1);
  }
  void answer(const std::string& out, int code = 0, const std::string& err = "") {
    test::write_file(bin / "llama_stdout.txt", out);
    test::write_file(bin / "llama_stderr.txt", err);
    test::write_file(bin / "llama_exit_code", std::to_string(code));
  }
  std::vector<std::string> argv() const {
    return nlohmann::json::parse(test::read_file(bin / "llama_argv.json")).get<std::vector<std::string>>();
  }
  std::string prompt() const { return test::read_file(bin / "llama_prompt.txt"); }
};

TEST(LocalRecap, BlankTranscriptFailsBeforeAnyLookup) {
  auto r = generate_local_recap("   ", {}, "/nonexistent/bin", "/nonexistent/models", LocalLlmModel::Phi4Mini,
                                PersonaId::General);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, records::SummaryError::Kind::EmptyTranscript);
}

TEST(LocalRecap, MissingToolAndModelFailWithTheirTexts) {
  Rig no_tool(false);
  auto r = generate_local_recap("hello there", {}, no_tool.bin, no_tool.models, LocalLlmModel::Phi4Mini,
                                PersonaId::General);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Summary generation failed: llama-cli not found. Place llama-cli in the bin/ folder or install it to "
            "your PATH.");

  Rig no_model(true, false);
  r = generate_local_recap("hello there", {}, no_model.bin, no_model.models, LocalLlmModel::Gemma3_1b,
                           PersonaId::General);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Summary generation failed: Local LLM model not found: " +
                (no_model.models / "gemma-3-1b-it-Q4_K_M.gguf").string() +
                ". Download it from Settings → Local AI.");
}

TEST(LocalRecap, ToolOnTheSearchPathIsFoundButTheBinCopyWins) {
  Rig rig(false);
  const fs::path on_path = rig.tmp / "path-bin";
  fs::create_directories(on_path);
  fs::copy_file(FAKE_LLAMA_CLI, on_path / "llama-cli");
  ::setenv("PATH", ("relative/dir:" + on_path.string()).c_str(), 1);
  auto found = find_llama_cli(rig.bin);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, on_path / "llama-cli");

  fs::copy_file(FAKE_LLAMA_CLI, rig.bin / "llama-cli");
  found = find_llama_cli(rig.bin);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, rig.bin / "llama-cli");
}

TEST(LocalRecap, RunsTheToolWithItsArgumentsAndAPrivatePromptFile) {
  Rig rig;
  rig.answer(kRecapJson);
  const std::vector<records::TranscriptSegment> segments = {{0, 4, "We ship Friday.", "You", std::nullopt},
                                                            {4, 9, "Sounds good.", "Remote", std::nullopt}};
  auto r = generate_local_recap("We ship Friday. Sounds good.", segments, rig.bin, rig.models,
                                LocalLlmModel::Phi4Mini, PersonaId::General, {.logical_processors = 8});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->source, "llm-local");
  EXPECT_EQ(r->persona, "General");
  EXPECT_EQ(r->summary, "Launch on track.");

  const auto argv = rig.argv();
  ASSERT_EQ(argv.size(), 18u);
  // Only the tool's errors are logged (turning its logger off would silence the answer too),
  // and one run prints only the answer: no conversation, no prompt printed back.
  EXPECT_THAT(std::vector<std::string>(argv.begin(), argv.begin() + 15),
              ElementsAre("-m", (rig.models / "Phi-4-mini-instruct-Q4_K_M.gguf").string(), "--threads", "4", "-n",
                          "2048", "--ctx-size", "8192", "--temp", "0.2", "--repeat-penalty", "1.1", "--log-verbosity",
                          "1", "-f"));
  EXPECT_THAT(std::vector<std::string>(argv.begin() + 16, argv.end()), ElementsAre("-no-cnv", "--no-display-prompt"));
  // The transcript is nowhere on the command line; its file was private and is gone.
  for (const auto& a : argv) EXPECT_EQ(a.find("ship Friday"), std::string::npos) << a;
  EXPECT_FALSE(fs::exists(argv[15]));
  EXPECT_EQ(test::read_file(rig.bin / "llama_prompt_mode"), "600");

  const persona::Persona& general = persona::persona_by_id(PersonaId::General);
  EXPECT_EQ(rig.prompt(),
            "<|system|>\n" + std::string(general.local_system_prompt) + "<|end|>\n<|user|>\n" +
                "Produce structured meeting notes from this transcript. Synthesize — do NOT copy sentences "
                "verbatim. Format action items as \"[Person] to [task] [by deadline]\".\n\n--- TRANSCRIPT ---\n"
                "[00:00 - 00:04] You: We ship Friday.\n[00:04 - 00:09] Remote: Sounds good.\n--- END ---"
                "<|end|>\n<|assistant|>\n");
}

TEST(LocalRecap, GemmaSharesOneUserTurn) {
  Rig rig;
  rig.answer(kRecapJson);
  auto r = generate_local_recap("Plain words only.", {}, rig.bin, rig.models, LocalLlmModel::Gemma3_1b,
                                PersonaId::Sales, {.logical_processors = 3});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(rig.argv()[3], "1");
  const persona::Persona& sales = persona::persona_by_id(PersonaId::Sales);
  EXPECT_EQ(rig.prompt(), "<start_of_turn>user\n" + std::string(sales.local_system_prompt) + "\n\n" +
                              "Produce structured sales call notes from this transcript. Synthesize — do NOT copy "
                              "sentences verbatim. Format action items as \"[Person] to [task] [by deadline]\"."
                              "\n\n--- TRANSCRIPT ---\nPlain words only.\n--- END ---<end_of_turn>\n"
                              "<start_of_turn>model\n");
}

TEST(LocalRecap, ThreadCountIsHalfTheProcessorsAtLeastOne) {
  EXPECT_EQ(llama_thread_count(0), 1u);
  EXPECT_EQ(llama_thread_count(1), 1u);
  EXPECT_EQ(llama_thread_count(3), 1u);
  EXPECT_EQ(llama_thread_count(8), 4u);

  // Run from a thread pinned to one processor, the tool gets the threads of one processor,
  // whatever the machine has.
  Rig rig;
  rig.answer(kRecapJson);
  std::expected<records::GeneratedRecap, records::SummaryError> r;
  std::thread pinned([&] {
    cpu_set_t own, one;
    CPU_ZERO(&own);
    CPU_ZERO(&one);
    ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &own)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    r = generate_local_recap("We ship Friday.", {}, rig.bin, rig.models, LocalLlmModel::Phi4Mini, PersonaId::General);
  });
  pinned.join();
  ASSERT_TRUE(r) << r.error().message();
  const auto argv = rig.argv();
  ASSERT_GE(argv.size(), 4u);
  EXPECT_EQ(argv[2], "--threads");
  EXPECT_EQ(argv[3], "1");
}

TEST(LocalRecap, TranscriptIsCutToItsFirst24000Characters) {
  auto transcript_of = [](const std::string& prompt) {
    const auto begin = prompt.find("--- TRANSCRIPT ---\n") + 19;
    return prompt.substr(begin, prompt.find("\n--- END ---") - begin);
  };
  const std::string ascii(30'000, 'a');
  EXPECT_EQ(transcript_of(build_local_prompt(LocalLlmModel::Phi4Mini, PersonaId::General, ascii)).size(), 24'000u);
  std::string wide;
  for (int i = 0; i < 30'000; ++i) wide += "€";
  EXPECT_EQ(transcript_of(build_local_prompt(LocalLlmModel::Phi4Mini, PersonaId::General, wide)).size(), 72'000u);
  const std::string shorter = wide.substr(0, 60'000);
  EXPECT_EQ(transcript_of(build_local_prompt(LocalLlmModel::Phi4Mini, PersonaId::General, shorter)), shorter);
}

TEST(LocalRecap, ToolFailuresCarryTheirTexts) {
  Rig rig;
  test::LogCapture logs;
  rig.answer("", 3, std::string(250, 'e') + " secret prompt echo");
  auto r = generate_local_recap("hello there", {}, rig.bin, rig.models, LocalLlmModel::Phi4Mini, PersonaId::General);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Summary generation failed: llama-cli exited with code 3: " + std::string(200, 'e'));
  EXPECT_FALSE(fs::exists(rig.argv().back())) << "the prompt file is removed after a failed run too";
  auto events = logs.find(log::Level::Error, "llama-cli failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "tallywick_lib::summary::local_llm");
  EXPECT_EQ(events[0].field("exit_code"), "3");
  EXPECT_EQ(events[0].field("stderr_len"), "269");
  for (const auto& e : logs.events()) {
    if (e.level > log::Level::Debug) {
      for (const auto& f : e.fields) EXPECT_EQ(f.value.find("secret"), std::string::npos) << e.message;
    }
  }

  // A tool that cannot be started.
  fs::permissions(rig.bin / "llama-cli", fs::perms::owner_read | fs::perms::owner_write);
  r = generate_local_recap("hello there", {}, rig.bin, rig.models, LocalLlmModel::Phi4Mini, PersonaId::General);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("Summary generation failed: Failed to run llama-cli: "));

  // A prompt file that cannot be made is that, not a tool that cannot start.
  fs::permissions(rig.bin / "llama-cli", fs::perms::owner_all);
  fs::remove(rig.bin / "llama_argv.json");
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string saved = tmpdir ? tmpdir : "";
  ::setenv("TMPDIR", (rig.tmp / "gone").c_str(), 1);
  r = generate_local_recap("hello there", {}, rig.bin, rig.models, LocalLlmModel::Phi4Mini, PersonaId::General);
  if (tmpdir) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("Summary generation failed: Failed to create the prompt file: "));
  EXPECT_FALSE(fs::exists(rig.bin / "llama_argv.json")) << "the tool is not run without its prompt";
}

TEST(LocalOutput, FindsTheRecapInWhatTheModelPrinted) {
  struct Case {
    std::string output;
    std::optional<std::string> summary;
  };
  const Case cases[] = {
      {kRecapJson, "Launch on track."},
      {"  ```json\n" + kRecapJson + "\n```\n", "Launch on track."},
      {"Here is the recap:\n{\"summary\":\"has } and \\\" and {\",\"key_points\":[]} trailing {text}", "has } and \" and {"},
      {"Sure! ```{\"summary\":\"x\"}``` done", "x"},
  };
  for (const auto& c : cases) {
    auto r = parse_local_llm_output(c.output, PersonaId::General);
    ASSERT_TRUE(r) << c.output;
    EXPECT_EQ(r->summary, c.summary);
    EXPECT_EQ(r->source, "llm-local");
  }
}

TEST(LocalOutput, UnreadableOrEmptyRecapsFail) {
  const std::string no_json =
      "Summary generation failed: Failed to parse local LLM output as JSON. The model may need re-prompting or a "
      "different model.";
  const std::string empty =
      "Summary generation failed: Local LLM produced empty recap — no summary, key points, or action items.";
  struct Case {
    std::string output;
    std::string message;
  };
  const Case cases[] = {
      {"no braces at all", no_json},
      {"{\"summary\": \"never closed\"", no_json},
      {"text {not json} then {\"summary\":\"later\"}", no_json},  // only the first candidate is tried
      {R"({"key_points":[{"text":"object"}],"action_items":[1,null]})", empty},
      {R"({"decisions":["d"],"open_questions":["q"]})", empty},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    auto r = parse_local_llm_output(c.output, PersonaId::General);
    ASSERT_FALSE(r) << c.output;
    EXPECT_EQ(r.error().message(), c.message) << c.output;
    if (c.message == no_json) {
      auto events = logs.find(log::Level::Error, "Failed to extract JSON from llama-cli output");
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].field("raw_len"), std::to_string(c.output.size()));
    }
  }
  // An empty summary is still a summary.
  EXPECT_TRUE(parse_local_llm_output(R"({"summary":""})", PersonaId::General));
}

TEST(LocalOutput, PersonaBlockOnlyForPersonasThatHaveOne) {
  const std::string answer = R"({"summary":"s","key_points":["k",{"o":1}],"tech_details":["Blocker: CI"]})";
  auto eng = parse_local_llm_output(answer, PersonaId::Engineering);
  ASSERT_TRUE(eng);
  EXPECT_EQ(eng->persona, "Engineering");
  EXPECT_EQ(eng->persona_insights, R"(["Blocker: CI"])");
  EXPECT_THAT(eng->key_points, ElementsAre("k"));
  auto general = parse_local_llm_output(answer, PersonaId::General);
  ASSERT_TRUE(general);
  EXPECT_FALSE(general->persona_insights);
  auto null_block = parse_local_llm_output(R"({"summary":"s","tech_details":null})", PersonaId::Engineering);
  ASSERT_TRUE(null_block);
  EXPECT_FALSE(null_block->persona_insights);
}

TEST(LocalModels, CatalogueReportsWhichFilesArePresent) {
  test::TempDir tmp;
  auto listed = list_local_models(tmp.path(), {LocalLlmModel::Gemma3_1b, LocalLlmModel::Phi4Mini});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], (records::ModelInfo{"gemma3_1b", "Gemma 3 1B (Lite)", 700, false}));
  EXPECT_EQ(listed[1], (records::ModelInfo{"phi4Mini", "Phi-4 Mini (Recommended)", 2300, false}));
  test::write_file(tmp / "Phi-4-mini-instruct-Q4_K_M.gguf", "x");
  listed = list_local_models(tmp.path(), {LocalLlmModel::Phi4Mini});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].downloaded);
}

}  // namespace
}  // namespace tw::summary
