// The local recogniser run through the fake whisper-cli: command line, files, errors
// and speech-only mode.
#include "transcription/whisper_cli.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_bytes.hpp"

namespace tw::transcription {
namespace {

namespace fs = std::filesystem;

TEST(TranscriptionWhisperArgs, ThreadCountLanguageAndPrompt) {
  struct Threads {
    unsigned cpus, threads;
  };
  for (auto [cpus, threads] : {Threads{1, 2}, Threads{4, 2}, Threads{11, 2}, Threads{12, 3},
                               Threads{15, 3}, Threads{16, 4}, Threads{64, 4}}) {
    EXPECT_EQ(whisper_thread_count(cpus), threads) << cpus;
  }
  EXPECT_EQ(whisper_language(std::nullopt, WhisperModel::BaseEn), "en");
  EXPECT_EQ(whisper_language(std::nullopt, WhisperModel::SmallEn), "auto");
  EXPECT_EQ(whisper_language(std::nullopt, WhisperModel::LargeV3Turbo), "auto");
  EXPECT_EQ(whisper_language(std::string("de"), WhisperModel::BaseEn), "de");

  EXPECT_EQ(whisper_prompt(std::nullopt), std::nullopt);
  EXPECT_EQ(whisper_prompt(std::string(" \t\n\u3000 ")), std::nullopt);
  EXPECT_EQ(whisper_prompt(std::string("\u00a0 Kubernetes, Tallywick \n")), "Kubernetes, Tallywick");
}

TEST(TranscriptionWhisperArgs, CommandLineTable) {
  auto args = whisper_cli_args("/m/ggml-small.bin", "/a/rec.wav", "auto", 3, std::nullopt);
  EXPECT_EQ(args, (std::vector<std::string>{
                      "-m", "/m/ggml-small.bin", "-f", "/a/rec.wav", "-l", "auto", "-t", "3",
                      "--output-json-full", "--no-prints", "--temperature", "0.0",
                      "--no-speech-thold", "0.6", "--entropy-thold", "2.8", "--logprob-thold",
                      "-1.0", "--suppress-nst", "--word-thold", "0.01"}));
  auto with_prompt = whisper_cli_args("/m", "/a", "en", 2, std::string("vocab"));
  ASSERT_EQ(with_prompt.size(), args.size() + 3);
  EXPECT_EQ((std::vector<std::string>(with_prompt.end() - 3, with_prompt.end())),
            (std::vector<std::string>{"--prompt", "vocab", "--carry-initial-prompt"}));

  using Names = std::vector<fs::path>;
  EXPECT_EQ(whisper_json_candidates("/t/chunk_3.wav"), (Names{"/t/chunk_3.wav.json", "/t/chunk_3.json"}));
  EXPECT_EQ(whisper_json_candidates("/t/noext"), (Names{"/t/noext.json", "/t/noext.wav.json"}));
  EXPECT_EQ(whisper_json_candidates("/t/Interview.WAV"),
            (Names{"/t/Interview.WAV.json", "/t/Interview.wav.json", "/t/Interview.json"}));
}

// A data folder with the fake recogniser in bin and a model file in models.
class WhisperRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "models");
    fs::create_symlink(FAKE_WHISPER_CLI, dir_ / "bin" / "whisper-cli");
    tw::test::write_file(dir_ / "models" / "ggml-small-q5_1.bin", "model");
    audio_ = tw::test::write_ramp_wav(dir_ / "rec.wav", 25 * 16000);
    setenv("FAKE_WHISPER_RECORD", (dir_ / "record.json").c_str(), 1);
    for (const char* name : {"FAKE_WHISPER_MODE", "FAKE_WHISPER_SLEEP_MS", "FAKE_WHISPER_JSON", "FAKE_WHISPER_STDERR",
                             "FAKE_WHISPER_EXIT", "FAKE_WHISPER_STDOUT", "FAKE_WHISPER_SCRIPT", "FAKE_WHISPER_GATHER_DIR"}) {
      unsetenv(name);
    }
  }
  nlohmann::json record() { return nlohmann::json::parse(tw::test::read_file(dir_ / "record.json")); }
  WhisperRequest request() {
    WhisperRequest r;
    r.audio_path = audio_;
    r.model = WhisperModel::Small;
    return r;
  }

  tw::test::TempDir dir_;
  WhisperEngine engine_{dir_ / "models", dir_ / "bin"};
  fs::path audio_;
};

TEST_F(WhisperRun, WholeFileRunPassesTheTableAndReadsTheJson) {
  tw::test::LogCapture logs;
  auto req = request();
  req.initial_prompt = std::string(801, 'v');
  auto r = run_whisper_cli(engine_, req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->language, "en");  // from the output's "result"
  EXPECT_EQ(r->text, "Segment 0. Segment 1. Segment 2.");
  ASSERT_EQ(r->segments.size(), 3u);
  EXPECT_DOUBLE_EQ(r->segments[2].start_secs, 20.0);
  EXPECT_DOUBLE_EQ(r->segments[2].end_secs, 25.0);
  ASSERT_EQ(r->timed_segments[0].tokens.size(), 2u);  // the zero-length [_BEG_] is dropped
  EXPECT_EQ(engine_.loaded_model(), WhisperModel::Small);

  auto rec = record();
  std::vector<std::string> argv = rec["argv"];
  auto expected = whisper_cli_args(dir_ / "models" / "ggml-small-q5_1.bin", audio_, "auto",
                                   whisper_thread_count(std::thread::hardware_concurrency()),
                                   std::string(801, 'v'));
  expected.insert(expected.begin(), (dir_ / "bin" / "whisper-cli").string());
  EXPECT_EQ(argv, expected);
  EXPECT_EQ(fs::path(rec["cwd"].get<std::string>()), fs::canonical(dir_ / "bin"));
  EXPECT_EQ(rec["nice"].get<int>(), 19);
  EXPECT_FALSE(fs::exists(dir_ / "rec.wav.json"));  // no file left behind
  EXPECT_TRUE(whisper_child_pids().empty());
  EXPECT_TRUE(logs.contains("Initial prompt is large; whisper may truncate. Consider trimming vocab."));
}

TEST_F(WhisperRun, MissingPiecesInOrder) {
  auto no_audio = request();
  no_audio.audio_path = dir_ / "none.wav";
  auto r = run_whisper_cli(engine_, no_audio);
  EXPECT_EQ(r.error().message(), "Audio file not found: " + (dir_ / "none.wav").string());

  auto medium = request();
  medium.model = WhisperModel::Medium;
  r = run_whisper_cli(engine_, medium);
  EXPECT_EQ(r.error().kind, records::TranscriptionError::Kind::ModelFileNotFound);
  EXPECT_EQ(r.error().message(),
            "Whisper model file not found: " + (dir_ / "models" / "ggml-medium-q5_0.bin").string());

  fs::remove(dir_ / "bin" / "whisper-cli");
  r = run_whisper_cli(engine_, medium);
  EXPECT_EQ(r.error().kind, records::TranscriptionError::Kind::ModelNotLoaded);
  EXPECT_EQ(r.error().message(), "Whisper model not loaded");
  EXPECT_FALSE(engine_.loaded_model().has_value());
}

TEST_F(WhisperRun, FailedRunReportsExitCodeAndStderrPrefix) {
  setenv("FAKE_WHISPER_MODE", "fail", 1);
  setenv("FAKE_WHISPER_STDERR", (std::string(150, 'e') + std::string(350, 'f')).c_str(), 1);
  auto r = run_whisper_cli(engine_, request());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Transcription failed: whisper-cli exited with exit code: 1: " +
                                     std::string(150, 'e') + std::string(50, 'f'));
  EXPECT_TRUE(whisper_child_pids().empty());
}

TEST_F(WhisperRun, StaleJsonFromAnEarlierRunIsNeverReturned) {
  // An old transcript beside the audio, then a run that fails without writing one, and a
  // run that succeeds without a JSON file.
  tw::test::write_file(dir_ / "rec.wav.json",
                       R"({"transcription": [{"text": " OLD", "offsets": {"from": 0, "to": 1}}]})");
  tw::test::write_file(dir_ / "rec.json", R"({"transcription": [{"text": " OLDER"}]})");
  setenv("FAKE_WHISPER_MODE", "nothing", 1);
  setenv("FAKE_WHISPER_STDOUT", "  from stdout \n", 1);
  tw::test::LogCapture logs;
  auto r = run_whisper_cli(engine_, request());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->text, "from stdout");
  EXPECT_EQ(r->language, "auto");
  EXPECT_TRUE(r->segments.empty());
  EXPECT_TRUE(logs.contains("No JSON output file found, using stdout"));
  EXPECT_FALSE(fs::exists(dir_ / "rec.wav.json"));
  EXPECT_FALSE(fs::exists(dir_ / "rec.json"));

  // Exit code 0 with neither a JSON file nor a line of output: the recogniser read nothing,
  // a failure with what it said, not a transcript.
  setenv("FAKE_WHISPER_STDOUT", " ", 1);
  setenv("FAKE_WHISPER_STDERR", "error: failed to read the frames of the audio data", 1);
  r = run_whisper_cli(engine_, request());
  ASSERT_FALSE(r.has_value()) << r->text;
  EXPECT_EQ(r.error().message(),
            "Transcription failed: whisper-cli wrote no transcript (exit code 0): error: failed to read the frames of "
            "the audio data");
}

TEST_F(WhisperRun, JsonNamesAndInvalidOutput) {
  setenv("FAKE_WHISPER_MODE", "stem-json", 1);
  auto r = run_whisper_cli(engine_, request());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->segments.size(), 3u);
  EXPECT_FALSE(fs::exists(dir_ / "rec.json"));

  setenv("FAKE_WHISPER_MODE", "invalid-json", 1);
  r = run_whisper_cli(engine_, request());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Transcription failed: Failed to parse JSON: "));
  EXPECT_FALSE(fs::exists(dir_ / "rec.wav.json"));  // deleted although invalid
}

// whisper-cli escapes only '"' and '\\' in its strings: a token's line feed or tab is written
// raw, and a character its tokenizer split leaves a broken UTF-8 sequence in each piece.
TEST_F(WhisperRun, OutputAsTheToolWritesItIsRead) {
  tw::test::write_file(dir_ / "fixed.json",
                       "{\"result\": {\"language\": \"fr\"}, \"transcription\": [\n"
                       " {\"offsets\": {\"from\": 0, \"to\": 1000}, \"text\": \" Caf\xC3\xA9\tis\nopen\",\n"
                       "  \"tokens\": [{\"text\": \" Caf\xC3\", \"offsets\": {\"from\": 0, \"to\": 400}},\n"
                       "             {\"text\": \"\xA9\", \"offsets\": {\"from\": 400, \"to\": 500}},\n"
                       "             {\"text\": \"\tis\", \"offsets\": {\"from\": 500, \"to\": 700}},\n"
                       "             {\"text\": \"\nopen\", \"offsets\": {\"from\": 700, \"to\": 1000}}]},\n"
                       " {\"offsets\": {\"from\": 1000, \"to\": 1500}, \"text\": \" \xE2\x80\"},\n"
                       " {\"offsets\": {\"from\": 1500, \"to\": 2000}, \"text\": \"\x9C Yes\"}]}");
  setenv("FAKE_WHISPER_JSON", (dir_ / "fixed.json").c_str(), 1);
  auto r = run_whisper_cli(engine_, request());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->language, "fr");
  EXPECT_EQ(r->text, "Caf\u00e9 is open \u201c Yes");
  ASSERT_EQ(r->segments.size(), 3u);
  EXPECT_EQ(r->segments[1].text, " \u201c");
  EXPECT_EQ(r->segments[2].text, " Yes");
  EXPECT_EQ(r->timed_segments[0].tokens,
            (std::vector<TimedToken>{{" Caf\u00e9", 0.0, 0.5}, {" is", 0.5, 0.7}, {" open", 0.7, 1.0}}));
  EXPECT_FALSE(fs::exists(dir_ / "rec.wav.json"));
}

TEST_F(WhisperRun, SpeechOnlyModeMapsTimesBack) {
  audio_ = tw::test::write_ramp_wav(dir_ / "rec.wav", 30 * 16000);
  tw::test::write_file(dir_ / "fixed.json", R"({"result": {"language": "en"}, "transcription": [
      {"offsets": {"from": 1000, "to": 6000}, "text": " Speech",
       "tokens": [{"text": " Spe", "offsets": {"from": 1000, "to": 2500}}]}]})");
  setenv("FAKE_WHISPER_JSON", (dir_ / "fixed.json").c_str(), 1);
  auto req = request();
  req.speech_segments = std::vector<std::pair<double, double>>{{10.0, 12.0}, {20.0, 25.0}};
  auto r = run_whisper_cli(engine_, req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->segments.size(), 1u);
  EXPECT_DOUBLE_EQ(r->segments[0].start_secs, 11.0);
  EXPECT_DOUBLE_EQ(r->segments[0].end_secs, 24.0);
  EXPECT_DOUBLE_EQ(r->timed_segments[0].start_secs, 11.0);
  EXPECT_DOUBLE_EQ(r->timed_segments[0].tokens[0].start_secs, 11.0);
  EXPECT_DOUBLE_EQ(r->timed_segments[0].tokens[0].end_secs, 20.5);

  auto rec = record();
  EXPECT_EQ(rec["audio_samples"].get<long long>(), 7 * 16000);  // a 7 s speech-only file
  fs::path speech_wav = rec["argv"][4].get<std::string>();
  EXPECT_EQ(speech_wav.filename(), "speech_only.wav");
  EXPECT_FALSE(fs::exists(speech_wav.parent_path()));  // the temporary folder is gone

  req.speech_segments = std::vector<std::pair<double, double>>{{40.0, 50.0}};
  auto none = run_whisper_cli(engine_, req);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "Transcription failed: No audio data found in specified speech segments");
}

TEST_F(WhisperRun, StartTempAndReadFailures) {
  // Speech-only input that is not 16 kHz mono.
  auto cd = tw::test::write_wav(dir_ / "cd.wav", tw::test::WavLayout{44100, 1, 16, 1}, std::string(64, '\0'));
  auto req = request();
  req.audio_path = cd;
  req.speech_segments = std::vector<std::pair<double, double>>{{0.0, 1.0}};
  EXPECT_EQ(run_whisper_cli(engine_, req).error().message(),
            "Transcription failed: Expected 16kHz sample rate, got 44100Hz");

  // No temporary folder can be made.
  req.audio_path = audio_;
  const char* old_tmp = getenv("TMPDIR");
  std::string saved = old_tmp ? old_tmp : "";
  setenv("TMPDIR", (dir_ / "no-such-tmp").c_str(), 1);
  auto no_tmp = run_whisper_cli(engine_, req);
  if (old_tmp) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
  EXPECT_EQ(no_tmp.error().message(),
            "Transcription failed: Failed to create temp dir: No such file or directory (os error 2)");

  // The JSON output cannot be read (a folder stands where the file would be).
  fs::create_directories(dir_ / "rec.wav.json" / "keep");
  auto unreadable = run_whisper_cli(engine_, request());
  EXPECT_EQ(unreadable.error().message(),
            "Transcription failed: Failed to read JSON output: Is a directory (os error 21)");
  fs::remove_all(dir_ / "rec.wav.json");

  // The recogniser cannot be started.
  fs::remove(dir_ / "bin" / "whisper-cli");
  tw::test::write_file(dir_ / "bin" / "whisper-cli", "not executable");
  tw::test::LogCapture logs;
  auto no_start = run_whisper_cli(engine_, request());
  EXPECT_EQ(no_start.error().message(),
            "Transcription failed: Failed to run whisper-cli: Permission denied (os error 13)");
  EXPECT_TRUE(logs.contains(tw::log::Level::Error,
                            "Failed to spawn whisper-cli: Permission denied (os error 13)"));
}

TEST_F(WhisperRun, ParallelChunkRunsShareTheEngine) {
  // The four runs wait for each other, so all four are under way at once however slowly a
  // loaded machine starts them; the listing is watched until then.
  unsetenv("FAKE_WHISPER_RECORD");
  tw::test::write_file(dir_ / "script.json", R"({"*.wav": {"gather": {"group": "chunks", "count": 4}}})");
  setenv("FAKE_WHISPER_SCRIPT", (dir_ / "script.json").c_str(), 1);
  setenv("FAKE_WHISPER_GATHER_DIR", (dir_ / "gather").c_str(), 1);
  std::vector<fs::path> chunks;
  for (int i = 0; i < 4; ++i) chunks.push_back(tw::test::write_ramp_wav(dir_ / fmt::format("chunk_{}.wav", i), 16000 * (i + 1)));
  std::vector<std::expected<TranscriptionResult, TranscriptionError>> results(4);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&, i] {
      auto req = request();
      req.audio_path = chunks[i];
      results[i] = run_whisper_cli(engine_, req);
    });
  }
  size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen < 4 && std::chrono::steady_clock::now() < deadline) {
    seen = std::max(seen, whisper_child_pids().size());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto& w : workers) w.join();
  unsetenv("FAKE_WHISPER_SCRIPT");
  unsetenv("FAKE_WHISPER_GATHER_DIR");
  EXPECT_EQ(seen, 4u);  // every running child is listed
  EXPECT_TRUE(whisper_child_pids().empty());
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(results[i].has_value()) << i;
    ASSERT_EQ(results[i]->segments.size(), 1u);
    EXPECT_DOUBLE_EQ(results[i]->segments[0].end_secs, i + 1.0);  // each run read its own file
  }
}

}  // namespace
}  // namespace tw::transcription
