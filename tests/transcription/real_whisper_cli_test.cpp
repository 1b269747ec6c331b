// The real recogniser (whisper-cli as scripts/setup builds it) run through our runner with
// our command line on spoken audio and the generated model: the program must take every
// option we pass, and write the JSON our reader takes.
#include "transcription/whisper_cli.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>

#include "support/temp_dir.hpp"
#include "support/whisper_cli.hpp"

namespace tw::transcription {
namespace {

namespace fs = std::filesystem;
namespace whisper = tw::test::whisper;

// The words of the help text that name options ("-m", "--model", "--output-json-full", ...).
std::set<std::string> listed_options(const std::string& help) {
  std::set<std::string> options;
  std::istringstream in(help);
  for (std::string word; in >> word;) {
    while (!word.empty() && (word.back() == ',' || word.back() == ']')) word.pop_back();
    if (word.size() > 1 && word[0] == '-' && !std::isdigit(static_cast<unsigned char>(word[1])))
      options.insert(word);
  }
  return options;
}

// A newer recogniser that drops or renames an option we pass fails here by name, rather
// than every transcription failing at run time.
TEST(TranscriptionRealWhisperCli, HelpListsEveryOptionOfOurCommandLine) {
  TW_REQUIRE_WHISPER_CLI();
  const auto listed = listed_options(whisper::help_text());
  ASSERT_TRUE(listed.contains("--help")) << whisper::help_text();
  const auto args = whisper_cli_args("/m/ggml-small.bin", "/a/rec.wav", "auto", 2, std::string("Tallywick"));
  std::size_t options = 0;
  for (const auto& arg : args) {
    // Values ("-1.0" among them) are not options.
    if (arg.size() < 2 || arg[0] != '-' || std::isdigit(static_cast<unsigned char>(arg[1]))) continue;
    ++options;
    EXPECT_TRUE(listed.contains(arg)) << arg << " is not an option of " << whisper::program();
  }
  EXPECT_EQ(options, 14u);
}

TEST(TranscriptionRealWhisperCli, SpokenAudioGivesSegmentsInsideTheAudio) {
  TW_REQUIRE_WHISPER_CLI();
  tw::test::TempDir dir;
  whisper::install(dir.path() / "bin");
  whisper::write_model(dir.path() / "models" / "ggml-small.bin");
  const fs::path audio = dir.path() / "audio" / "rec.wav";
  test::tools::speak(audio,
                     "The quarterly budget review starts on Monday morning, and everyone should bring their notes.");
  const double duration = static_cast<double>(fs::file_size(audio) - 44) / 2 / 16000;
  ASSERT_GT(duration, 1.0);

  struct Case {
    const char* name;
    std::optional<std::string> language;
    std::optional<std::string> prompt;
  };
  for (const auto& c : {Case{"detected language, no prompt", std::nullopt, std::nullopt},
                        Case{"given language and a carried prompt", "en", " Tallywick, quarterly budget "}}) {
    SCOPED_TRACE(c.name);
    WhisperEngine engine{dir.path() / "models", dir.path() / "bin"};
    WhisperRequest request;
    request.audio_path = audio;
    request.model = WhisperModel::Small;
    request.language = c.language;
    request.initial_prompt = c.prompt;
    auto result = run_whisper_cli(engine, request);
    ASSERT_TRUE(result.has_value()) << result.error().message();

    EXPECT_EQ(result->language, "en");
    EXPECT_EQ(result->text, "the meeting notes are ready please review them today");
    ASSERT_EQ(result->segments.size(), 2u);
    ASSERT_EQ(result->timed_segments.size(), result->segments.size());
    std::size_t tokens = 0;
    for (std::size_t i = 0; i < result->segments.size(); ++i) {
      const auto& s = result->segments[i];
      EXPECT_GE(s.start_secs, 0.0) << i;
      EXPECT_LT(s.start_secs, s.end_secs) << i;
      EXPECT_LE(s.end_secs, duration) << i;
      EXPECT_EQ(s.speaker_label, "speaker_0");
      EXPECT_EQ(result->timed_segments[i].start_secs, s.start_secs);
      for (const auto& t : result->timed_segments[i].tokens) {
        ++tokens;
        EXPECT_FALSE(t.text.empty());
        EXPECT_GE(t.start_secs, s.start_secs) << t.text;
        EXPECT_LE(t.end_secs, s.end_secs) << t.text;
      }
    }
    EXPECT_GT(tokens, 0u);
    // The JSON file beside the audio was read and removed.
    EXPECT_FALSE(fs::exists(audio.string() + ".json"));
    EXPECT_EQ(engine.loaded_model(), WhisperModel::Small);
  }
}

// Recorders and phones name their files in capitals or with other extensions; the real
// recogniser writes its JSON to "<input as given>.json", which must be read and removed.
TEST(TranscriptionRealWhisperCli, AnyFileNameGivesItsTranscript) {
  TW_REQUIRE_WHISPER_CLI();
  tw::test::TempDir dir;
  whisper::install(dir.path() / "bin");
  whisper::write_model(dir.path() / "models" / "ggml-small.bin");
  const fs::path spoken = dir.path() / "spoken.wav";
  test::tools::speak(spoken, "Please send the meeting notes to everyone before Friday.");
  for (const char* name : {"Interview.WAV", "x.wave"}) {
    SCOPED_TRACE(name);
    const fs::path folder = dir.path() / "audio";
    fs::create_directories(folder);
    const fs::path audio = folder / name;
    fs::copy_file(spoken, audio, fs::copy_options::overwrite_existing);
    WhisperEngine engine{dir.path() / "models", dir.path() / "bin"};
    WhisperRequest request;
    request.audio_path = audio;
    request.model = WhisperModel::Small;
    auto result = run_whisper_cli(engine, request);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->text, "the meeting notes are ready please review them today");
    EXPECT_EQ(result->segments.size(), 2u);
    EXPECT_EQ(result->timed_segments.size(), 2u);
    // Only the recording is left in its folder.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{name});
    fs::remove(audio);
  }
}

}  // namespace
}  // namespace tw::transcription
