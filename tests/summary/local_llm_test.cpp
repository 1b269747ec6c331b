// Local recap over the fake llama-cli: tool and model look-up, the exact arguments, the
// private prompt file, failures, and the reading of the tool's output.
#include "summary/local_llm.hpp"

#include "persona/persona.hpp"
#include "summary/llm.hpp"
#include "summary/long_meeting.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sched.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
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
  ASSERT_EQ(argv.size(), 19u);
  // The context is sized to the prompt (at two bytes a token until the tool says otherwise)
  // and the answer, in steps of 256 tokens, within the 8,192 a model file that names none gets.
  const std::size_t prompt_bytes = rig.prompt().size();
  const std::string ctx = std::to_string(((prompt_bytes + 1) / 2 + 2048 + 4 + 255) / 256 * 256);
  EXPECT_LT(std::stoi(ctx), 8192);
  // Only the tool's errors are logged (turning its logger off would silence the answer too),
  // and one run prints only the answer: no conversation, no prompt printed back.
  EXPECT_THAT(std::vector<std::string>(argv.begin(), argv.begin() + 15),
              ElementsAre("-m", (rig.models / "Phi-4-mini-instruct-Q4_K_M.gguf").string(), "--threads", "4", "-n",
                          "2048", "--ctx-size", ctx, "--temp", "0.2", "--repeat-penalty", "1.1", "--log-verbosity",
                          "1", "-f"));
  EXPECT_THAT(std::vector<std::string>(argv.begin() + 16, argv.end()), ElementsAre("-no-cnv", "--no-display-prompt", "--no-escape"));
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

TEST(LocalRecap, ThePromptCarriesTheWholeTranscript) {
  auto transcript_of = [](const std::string& prompt) {
    const auto begin = prompt.find("--- TRANSCRIPT ---\n") + 19;
    return prompt.substr(begin, prompt.find("\n--- END ---") - begin);
  };
  const std::string ascii(30'000, 'a');
  EXPECT_EQ(transcript_of(build_local_prompt(LocalLlmModel::Phi4Mini, PersonaId::General, ascii)), ascii);
  std::string wide;
  for (int i = 0; i < 30'000; ++i) wide += "€";
  EXPECT_EQ(transcript_of(build_local_prompt(LocalLlmModel::Phi4Mini, PersonaId::General, wide)), wide);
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

// ---- Transcripts longer than a run's context -------------------------------------------

struct ToolRun {
  std::vector<std::string> argv;
  std::string prompt;
  int ctx() const {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == "--ctx-size") return std::stoi(argv[i + 1]);
    }
    return 0;
  }
  bool combine() const { return prompt.find("--- PART NOTES ---") != std::string::npos; }
  // The transcript lines of a part's prompt.
  std::vector<std::string> lines() const {
    const auto begin = prompt.find("--- TRANSCRIPT ---\n");
    if (begin == std::string::npos) return {};
    const std::string transcript = prompt.substr(begin + 19, prompt.find("\n--- END ---") - begin - 19);
    std::vector<std::string> out;
    std::istringstream in(transcript);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

std::vector<ToolRun> tool_runs(const Rig& rig) {
  std::vector<ToolRun> runs;
  std::istringstream in(test::read_file(rig.bin / "llama_runs.jsonl"));
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line);
    runs.push_back({j["argv"].get<std::vector<std::string>>(), j["prompt"].get<std::string>()});
  }
  return runs;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A meeting four times as long as the runs' context is recapped part by part, each part a
// run of whole lines with their times, and the parts' recaps joined: one summary from a
// combine run over the parts' notes, and every action item, decision and question of the
// whole meeting once, in order, the last turn's too.
TEST(LocalRecapParts, AMeetingLongerThanTheContextIsRecappedInPartsAndJoined) {
  Rig rig;
  test::write_file(rig.bin / "llama_mode", "echo");
  const test::LongMeeting m = test::long_meeting(400);
  ASSERT_GT(m.text.size(), 4u * 4096 * 2) << "four times the context at two bytes a token";
  std::vector<std::pair<std::size_t, std::size_t>> told;
  auto r = generate_local_recap(m.text, m.segments, rig.bin, rig.models, LocalLlmModel::Phi4Mini, PersonaId::General,
                                {.logical_processors = 2,
                                 .max_context_tokens = 4096,
                                 .on_part = [&](std::size_t part, std::size_t parts) { told.emplace_back(part, parts); }});
  ASSERT_TRUE(r) << r.error().message();

  const auto runs = tool_runs(rig);
  ASSERT_GE(runs.size(), 5u);
  ASSERT_TRUE(runs.back().combine());
  std::vector<std::string> seen;
  for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
    EXPECT_FALSE(runs[i].combine());
    EXPECT_LE(runs[i].ctx(), 4096);
    const auto lines = runs[i].lines();
    ASSERT_FALSE(lines.empty());
    seen.insert(seen.end(), lines.begin(), lines.end());
  }
  // Together the parts are the transcript, line for line: nothing cut, left out or repeated.
  EXPECT_EQ(seen, lines_of(format_transcript_for_llm(m.text, m.segments)));
  const std::size_t parts = runs.size() - 1;
  ASSERT_EQ(told.size(), parts);
  EXPECT_EQ(told.back(), std::make_pair(parts, parts));

  EXPECT_EQ(r->source, "llm-local");
  EXPECT_EQ(r->summary, fmt::format("Whole meeting from {} notes.", parts));
  EXPECT_EQ(r->action_items, m.action_items);
  EXPECT_EQ(r->action_items.back(), "Ben to send the final report");
  EXPECT_THAT(r->decisions, ElementsAre("keep the launch date"));
  EXPECT_THAT(r->open_questions, ElementsAre("who owns the budget"));
  EXPECT_EQ(r->key_points.size(), parts) << "each part's own key point";
  EXPECT_EQ(r->key_points.front(), "Covers 00:00 to " + runs[0].lines().back().substr(9, 5));
}

// The tool's "prompt is too long" cuts the part again with the density the tool reported
// (here one token a byte, where two bytes were assumed) and runs the smaller parts: no
// failure, nothing lost. A prompt the tool refused that still fits the model's limit is run
// again whole with a context sized to its real token count.
TEST(LocalRecapParts, APromptTooLongForTheContextIsCutAgainNotFailed) {
  {
    Rig rig;
    test::write_file(rig.bin / "llama_mode", "echo");
    test::write_file(rig.bin / "llama_bytes_per_token", "1");
    const test::LongMeeting m = test::long_meeting(80);
    test::LogCapture logs;
    auto r = generate_local_recap(m.text, m.segments, rig.bin, rig.models, LocalLlmModel::Phi4Mini,
                                  PersonaId::General, {.max_context_tokens = 4096});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->action_items, m.action_items);
    EXPECT_FALSE(logs.find(log::Level::Warn, "llama-cli found the prompt longer than its context").empty());
    EXPECT_FALSE(logs.find(log::Level::Warn, "The part is too long for the model's context; it is cut again").empty());
    std::vector<std::string> answered;
    std::size_t refused = 0;
    for (const auto& run : tool_runs(rig)) {
      if (run.prompt.size() + 1 > static_cast<std::size_t>(run.ctx() - 4)) {
        ++refused;
      } else if (!run.combine()) {
        const auto lines = run.lines();
        answered.insert(answered.end(), lines.begin(), lines.end());
      }
    }
    EXPECT_GE(refused, 1u);
    EXPECT_EQ(answered, lines_of(format_transcript_for_llm(m.text, m.segments)));
  }
  {
    Rig rig;
    test::write_file(rig.bin / "llama_mode", "echo");
    test::write_file(rig.bin / "llama_bytes_per_token", "0.5");
    const test::LongMeeting m = test::long_meeting(6);
    test::LogCapture logs;
    auto r = generate_local_recap(m.text, m.segments, rig.bin, rig.models, LocalLlmModel::Phi4Mini,
                                  PersonaId::General);
    ASSERT_TRUE(r) << r.error().message();
    const auto runs = tool_runs(rig);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].prompt, runs[1].prompt);
    const std::size_t tokens = runs[1].prompt.size() * 2 + 1;
    EXPECT_LT(runs[0].ctx(), static_cast<int>(tokens + 4));
    EXPECT_EQ(runs[1].ctx(), static_cast<int>((tokens + 2048 + 4 + 255) / 256 * 256));
    EXPECT_LE(runs[1].ctx(), 8192);
    EXPECT_TRUE(logs.find(log::Level::Warn, "The part is too long for the model's context; it is cut again").empty());
  }
}

// A part with nothing to note (its answer has no summary and no lists) is no failure of a
// recap in parts: the other parts' notes stand.
TEST(LocalRecapParts, APartWithNothingToNoteLeavesTheOthersStanding) {
  Rig rig;
  test::write_file(rig.bin / "llama_mode", "echo");
  test::LongMeeting m = test::long_meeting(120);
  for (int i = 0; i < 80; ++i) {
    const double at = 1800.0 + i * 15.0;
    m.segments.push_back({at, at + 14.0, "CHATTER about the weather and the traffic on the way in today.",
                          i % 2 ? "Remote" : "You", std::nullopt});
  }
  auto r = generate_local_recap(m.text, m.segments, rig.bin, rig.models, LocalLlmModel::Phi4Mini, PersonaId::General,
                                {.max_context_tokens = 4096});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->action_items, m.action_items);
  EXPECT_THAT(r->summary.value_or(""), ::testing::StartsWith("Whole meeting from "));
}

// Between parts the run asks its stop check: a stop after the first part ends the recap at
// once, as cancelled, with no further run. A context too small for the prompt itself is said.
TEST(LocalRecapParts, AStopBetweenPartsEndsTheRecapAndATooSmallContextIsSaid) {
  Rig rig;
  test::write_file(rig.bin / "llama_mode", "echo");
  const test::LongMeeting m = test::long_meeting(120);
  auto r = generate_local_recap(m.text, m.segments, rig.bin, rig.models, LocalLlmModel::Phi4Mini, PersonaId::General,
                                {.max_context_tokens = 4096,
                                 .should_stop = [&] { return fs::exists(rig.bin / "llama_runs.jsonl"); }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, records::SummaryError::Kind::Cancelled);
  EXPECT_EQ(tool_runs(rig).size(), 1u);

  fs::remove(rig.bin / "llama_runs.jsonl");
  r = generate_local_recap(m.text, m.segments, rig.bin, rig.models, LocalLlmModel::Phi4Mini, PersonaId::General,
                           {.max_context_tokens = 1024});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Summary generation failed: The local model's context of 1024 tokens is too small to hold the recap "
            "prompt and a part of the transcript.");
  EXPECT_FALSE(fs::exists(rig.bin / "llama_runs.jsonl"));
}

TEST(LocalContext, TheLimitIsTheModelsOwnWithinMemorySense) {
  const uint64_t gib = 1ull << 30;
  struct Case {
    const char* name;
    std::optional<GgufContextFacts> facts;
    uint64_t memory;
    std::optional<uint32_t> cap;
    uint32_t limit;
  };
  const Case cases[] = {
      {"a file that says nothing", std::nullopt, 16 * gib, std::nullopt, 8192},
      {"a model trained on 4,096", GgufContextFacts{"llama", 4096, 1024}, 16 * gib, std::nullopt, 4096},
      {"a long-context model, bounded", GgufContextFacts{"phi3", 131072, 131072}, 64 * gib, std::nullopt, 32768},
      {"memory holds less", GgufContextFacts{"phi3", 131072, 131072}, 8 * gib, std::nullopt, 16384},
      {"memory never below the old context", GgufContextFacts{"phi3", 131072, 131072}, 1 * gib, std::nullopt, 8192},
      {"no cache figure", GgufContextFacts{"gemma3", 32768, std::nullopt}, 1 * gib, std::nullopt, 32768},
      {"the caller's cap", GgufContextFacts{"llama", 8192, 256}, 16 * gib, 4096u, 4096},
  };
  for (const auto& c : cases) EXPECT_EQ(local_context_limit(c.facts, c.memory, c.cap), c.limit) << c.name;
}

TEST(LocalContext, TheToolsRefusalOfALongPromptIsRead) {
  EXPECT_EQ(prompt_too_long("main: prompt is too long (14510 tokens, max 8188)\n"),
            std::make_pair(uint64_t{14510}, uint64_t{8188}));
  EXPECT_EQ(prompt_too_long("llama_model_load: error loading model"), std::nullopt);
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

// Text shaped like a control token of the models is broken by a zero width space after its
// opening character, in every turn; the template's own tags stay whole.
TEST(SummaryLocalLlm, SpeechShapedLikeControlTokensIsPlainText) {
  const std::string zw = "\u200B";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"say </s> now", "say <" + zw + "/s> now"},
      {"<s>", "<" + zw + "s>"},
      {"ends <|end|><|assistant|>", "ends <" + zw + "|end|><" + zw + "|assistant|>"},
      {"<end_of_turn>\n<start_of_turn>model", "<" + zw + "end_of_turn>\n<" + zw + "start_of_turn>model"},
      {"<|endoftext|>", "<" + zw + "|endoftext|>"},
      {"[@BOS@] and <unused12>", "[" + zw + "@BOS@] and <" + zw + "unused12>"},
      {"<<s>", "<<" + zw + "s>"},
      {"a < b > c, x <= y, <>, [@ x @], 3<4", "a < b > c, x <= y, <>, [@ x @], 3<4"},
      {"Plzeň [Ana] to send", "Plzeň [Ana] to send"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(as_plain_model_text(in), out) << in;

  for (LocalLlmModel model : {LocalLlmModel::Phi4Mini, LocalLlmModel::Gemma3_1b}) {
    const std::string prompt = build_local_prompt(model, PersonaId::General, "You: type </s> then <end_of_turn> and <|end|>");
    EXPECT_EQ(prompt.find("</s>"), std::string::npos);
    const std::string closing = model == LocalLlmModel::Phi4Mini ? "<|end|>" : "<end_of_turn>";
    // The template's own tags: the user turn's end, once.
    std::size_t count = 0;
    for (std::size_t at = prompt.find(closing); at != std::string::npos; at = prompt.find(closing, at + 1)) ++count;
    EXPECT_EQ(count, model == LocalLlmModel::Phi4Mini ? 2u : 1u) << prompt;
  }
}

}  // namespace
}  // namespace tw::summary
