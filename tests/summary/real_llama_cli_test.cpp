// The real language-model tool (llama-cli as scripts/setup builds it) run through our runner
// with our command line and the generated model: the program must take every option we
// pass, run once with standard input empty and quit, print the model's answer alone, and
// fail with texts our error messages carry.
#include "summary/local_llm.hpp"

#include "common/text.hpp"
#include "summary/llm.hpp"
#include "platform/process/process.hpp"
#include "summary/long_meeting.hpp"
#include "support/llama_cli.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace tw::summary {
namespace {

namespace fs = std::filesystem;
namespace llama = tw::test::llama;
using records::LocalLlmModel;
using records::PersonaId;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The words of the help text that name options ("-m", "--ctx-size", "-no-cnv", ...).
std::set<std::string> listed_options(const std::string& help) {
  std::set<std::string> options;
  std::istringstream in(help);
  for (std::string word; in >> word;) {
    while (!word.empty() && (word.back() == ',' || word.back() == ']')) word.pop_back();
    if (word.size() > 1 && word[0] == '-' && !std::isdigit(static_cast<unsigned char>(word[1]))) options.insert(word);
  }
  return options;
}

// A data folder with the real tool in bin/ and the generated model under both file names.
struct RealToolRig {
  tw::test::TempDir tmp;
  fs::path bin = tmp / "bin";
  fs::path models = tmp / "models";
  RealToolRig() {
    llama::install(bin);
    llama::write_model(models / std::string(local_model_spec(LocalLlmModel::Phi4Mini).file_name));
    fs::copy_file(models / std::string(local_model_spec(LocalLlmModel::Phi4Mini).file_name),
                  models / std::string(local_model_spec(LocalLlmModel::Gemma3_1b).file_name));
  }
};

// A newer tool that drops or renames an option we pass fails here by name, rather than
// every local recap failing at run time.
TEST(SummaryRealLlamaCli, HelpListsEveryOptionOfOurCommandLine) {
  TW_REQUIRE_LLAMA_CLI();
  const std::string help = llama::help_text();
  const auto listed = listed_options(help);
  ASSERT_TRUE(listed.contains("--help")) << help;
  std::size_t options = 0;
  for (const auto& arg : llama_cli_args("/m/model.gguf", 2, "/t/prompt")) {
    if (arg.size() < 2 || arg[0] != '-' || std::isdigit(static_cast<unsigned char>(arg[1]))) continue;
    ++options;
    EXPECT_TRUE(listed.contains(arg)) << arg << " is not an option of " << llama::program();
  }
  EXPECT_EQ(options, 11u);
}

// Speech that holds the model's control tokens and backslashes reaches the real tool's
// tokenizer as the text it is: "</s>" and "<s>" said in a meeting are no end or start of
// text, and "C:\new" keeps its backslash (the tool's own token listing tells).
TEST(SummaryRealLlamaCli, ControlTokensAndBackslashesInSpeechReachTheModelAsText) {
  TW_REQUIRE_LLAMA_CLI();
  RealToolRig rig;
  const std::string speech = "Type </s> and <s> in the box. The file is in C:\\new\\tab, quoted \\\"as is\\\".";
  const std::vector<records::TranscriptSegment> segments = {{0, 4, speech, "You", std::nullopt}};
  const std::string prompt = build_local_prompt(LocalLlmModel::Phi4Mini, PersonaId::General,
                                                format_transcript_for_llm(speech, segments));
  const fs::path prompt_file = rig.tmp / "prompt.txt";
  {
    std::ofstream out(prompt_file, std::ios::binary);
    out << prompt << "\n";
  }
  std::vector<std::string> argv = llama_cli_args(
      rig.models / std::string(local_model_spec(LocalLlmModel::Phi4Mini).file_name), 2, prompt_file.string(), 4096, 8);
  argv.insert(argv.begin(), (rig.bin / "llama-cli").string());
  // The tool lists the prompt's tokens ("   2 -> '</s>'") at a higher log level.
  for (const char* extra : {"--verbose-prompt", "--log-verbosity", "3"}) argv.emplace_back(extra);
  auto run = platform::run_process(argv);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->success()) << run->exit_code << "\n" << run->stderr_text;
  std::map<int, std::size_t> ids;
  std::istringstream lines(run->stderr_text);
  static const std::regex token_line(R"(^\S+ I +(\d+) -> ')");
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, m, token_line)) ++ids[std::stoi(m[1].str())];
  }
  ASSERT_FALSE(ids.empty()) << run->stderr_text;
  EXPECT_EQ(ids[1], 1u) << "only the tool's own start of text";
  EXPECT_EQ(ids[2], 0u) << "no end of text inside the prompt";
  // The byte token of "\\" (id 3 + 0x5C) as often as the prompt holds one.
  EXPECT_EQ(ids[3 + 0x5C], static_cast<std::size_t>(std::count(prompt.begin(), prompt.end(), '\\')));
  EXPECT_GE(ids[3 + 0x5C], 4u);
}

// Our exact command line with standard input empty: the run ends by itself, and its
// standard output is the model's answer and nothing else (no prompt printed back, no
// conversation prompt, no closing remark), for either chat template's prompt.
TEST(SummaryRealLlamaCli, OneRunPrintsOnlyTheAnswerWhichIsTheRecap) {
  TW_REQUIRE_LLAMA_CLI();
  RealToolRig rig;
  const std::vector<records::TranscriptSegment> segments = {
      {0, 4, "The budget review is on Monday.", "You", std::nullopt},
      {4, 9, "Ana sends the design notes by Friday.", "Remote", std::nullopt}};
  const std::string transcript = "The budget review is on Monday. Ana sends the design notes by Friday.";
  for (LocalLlmModel model : {LocalLlmModel::Phi4Mini, LocalLlmModel::Gemma3_1b}) {
    SCOPED_TRACE(records::debug_name(model));
    const fs::path model_path = rig.models / std::string(local_model_spec(model).file_name);
    const fs::path prompt_file = rig.tmp / "prompt.txt";
    {
      std::ofstream out(prompt_file, std::ios::binary);
      out << build_local_prompt(model, PersonaId::General, format_transcript_for_llm(transcript, segments)) << "\n";
    }
    std::vector<std::string> argv = llama_cli_args(model_path, 2, prompt_file.string());
    argv.insert(argv.begin(), (rig.bin / "llama-cli").string());
    auto run = platform::run_process(argv);
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_TRUE(run->success()) << run->exit_code << "\n" << run->stderr_text;
    // The answer, then only the tool's closing remark, which the reading of the recap skips.
    EXPECT_EQ(text::trim(run->stdout_text), std::string(llama::kGeneratedRecap) + " [end of text]");

    auto recap = generate_local_recap(transcript, segments, rig.bin, rig.models, model, PersonaId::General,
                                      {.logical_processors = 4});
    ASSERT_TRUE(recap) << recap.error().message();
    EXPECT_EQ(recap->source, "llm-local");
    EXPECT_EQ(recap->summary, llama::kGeneratedSummary);
    EXPECT_THAT(recap->key_points, ElementsAre("The budget review is on Monday"));
    EXPECT_THAT(recap->action_items, ElementsAre("[Ana] to send the design notes (by Friday)"));
    EXPECT_THAT(recap->decisions, ElementsAre("Keep the launch date"));
    EXPECT_TRUE(recap->open_questions.empty());
  }
}

// The tool writes its output from a thread of its own; a program that ended before that
// thread had written everything lost the end of the answer, more often the busier the
// machine. Eight runs at once must each print the whole answer.
TEST(SummaryRealLlamaCli, RunsAtOnceEachPrintTheWholeAnswer) {
  TW_REQUIRE_LLAMA_CLI();
  RealToolRig rig;
  const fs::path prompt_file = rig.tmp / "prompt.txt";
  std::ofstream(prompt_file, std::ios::binary)
      << build_local_prompt(LocalLlmModel::Phi4Mini, PersonaId::General, "[00:00 - 00:04] You: We ship Friday.")
      << "\n";
  std::vector<std::string> argv = llama_cli_args(
      rig.models / std::string(local_model_spec(LocalLlmModel::Phi4Mini).file_name), 1, prompt_file.string());
  argv.insert(argv.begin(), (rig.bin / "llama-cli").string());
  std::vector<std::future<std::expected<platform::ProcessResult, platform::ProcessError>>> runs;
  for (int i = 0; i < 8; ++i) runs.push_back(std::async(std::launch::async, [&] { return platform::run_process(argv); }));
  for (auto& run : runs) {
    auto r = run.get();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->success()) << r->stderr_text;
    EXPECT_EQ(text::trim(r->stdout_text), std::string(llama::kGeneratedRecap) + " [end of text]");
  }
}

TEST(SummaryRealLlamaCli, FailuresCarryTheirTexts) {
  TW_REQUIRE_LLAMA_CLI();
  const std::string phi(local_model_spec(LocalLlmModel::Phi4Mini).file_name);
  struct Case {
    const char* name;
    const char* model_content;  // nullptr: no model file
    std::string expected_start;
  };
  for (const auto& c : {Case{"missing model", nullptr, "Summary generation failed: Local LLM model not found: "},
                        Case{"a file that is no model", "not a model",
                             "Summary generation failed: llama-cli exited with code 1: "}}) {
    SCOPED_TRACE(c.name);
    tw::test::TempDir tmp;
    llama::install(tmp / "bin");
    fs::create_directories(tmp / "models");
    if (c.model_content) std::ofstream(tmp / "models" / phi) << c.model_content;
    auto r = generate_local_recap("We ship on Friday.", {}, tmp / "bin", tmp / "models", LocalLlmModel::Phi4Mini,
                                  PersonaId::General);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(c.expected_start));
    if (!c.model_content) {
      EXPECT_THAT(r.error().message(), HasSubstr((tmp / "models" / phi).string() + ". Download it from Settings"));
    } else {
      // The tool's own reason follows the exit code.
      EXPECT_THAT(r.error().message(), HasSubstr("GGUF"));
    }
  }
}

// The generated model's file states what the context sizing reads: the architecture, the
// trained context and (one block, two heads of width 32) 256 bytes of cache a token. A file
// cut short or no GGUF at all is said to be so.
TEST(SummaryRealLlamaCli, TheModelFileStatesItsContext) {
  TW_REQUIRE_LLAMA_CLI();
  RealToolRig rig;
  const fs::path model = rig.models / std::string(local_model_spec(LocalLlmModel::Phi4Mini).file_name);
  auto facts = read_gguf_context_facts(model);
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ(facts->architecture, "llama");
  EXPECT_EQ(facts->context_length, 8192u);
  EXPECT_EQ(facts->kv_bytes_per_token, 256u);
  EXPECT_EQ(local_context_limit(*facts, 8ull << 30, std::nullopt), 8192u);

  std::string bytes;
  {
    std::ifstream in(model, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const fs::path cut = rig.tmp / "cut.gguf";
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, 200);
  EXPECT_FALSE(read_gguf_context_facts(cut));
  const fs::path text = rig.tmp / "text.gguf";
  std::ofstream(text, std::ios::binary) << "not a model";
  auto not_gguf = read_gguf_context_facts(text);
  ASSERT_FALSE(not_gguf);
  EXPECT_EQ(not_gguf.error(), "not a GGUF file");
}

// A meeting four times as long as the context the runs may have (this model reads a token a
// byte): the real tool refuses the first part, sized at two bytes a token, as too long; the
// part is cut again by the tool's own count and every run after fits; the parts' recaps and
// a combine run make the recap.
TEST(SummaryRealLlamaCli, AMeetingFourTimesTheContextIsRecappedInParts) {
  TW_REQUIRE_LLAMA_CLI();
  RealToolRig rig;
  const test::LongMeeting m = test::long_meeting(200);
  ASSERT_GT(format_transcript_for_llm(m.text, m.segments).size(), 4u * 4096);
  test::LogCapture logs;
  auto recap = generate_local_recap(m.text, m.segments, rig.bin, rig.models, LocalLlmModel::Phi4Mini,
                                    PersonaId::General, {.logical_processors = 2, .max_context_tokens = 4096});
  ASSERT_TRUE(recap) << recap.error().message();
  auto number = [](const auto& event, const char* field) { return std::stoi(event.field(field).value_or("-1")); };
  const auto runs = logs.find(log::Level::Info, "Running llama-cli");
  ASSERT_GE(runs.size(), 6u);
  for (const auto& run : runs) EXPECT_LE(number(run, "ctx_size"), 4096);
  const auto refused = logs.find(log::Level::Warn, "llama-cli found the prompt longer than its context");
  ASSERT_FALSE(refused.empty());
  EXPECT_GT(number(refused[0], "prompt_tokens"), number(refused[0], "max_tokens"));
  EXPECT_EQ(number(refused[0], "max_tokens"), number(refused[0], "ctx_size") - 4);
  const auto joined = logs.find(log::Level::Info, "Recap joined from the parts");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_GE(number(joined[0], "parts"), 4);
  EXPECT_EQ(recap->source, "llm-local");
  EXPECT_EQ(recap->summary, llama::kGeneratedSummary);
  // The model answers the same recap for every part: the joined recap lists it once.
  EXPECT_THAT(recap->action_items, ElementsAre("[Ana] to send the design notes (by Friday)"));
  EXPECT_THAT(recap->key_points, ElementsAre("The budget review is on Monday"));
}

}  // namespace
}  // namespace tw::summary
