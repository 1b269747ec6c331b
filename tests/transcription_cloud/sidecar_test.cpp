// The speech engine sidecar against the fake sidecar: look-ups, the exact request and
// shutdown lines, reply reading, failure texts, stderr draining and the bounded shutdown.
#include "transcription/sidecar.hpp"

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace tw::transcription {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(test::read_file(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class SidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"FAKE_SIDECAR_MODE", "FAKE_SIDECAR_REPLY", "FAKE_SIDECAR_STDERR"}) ::unsetenv(v);
    log_path = dir / "sidecar.log";
    ::setenv("FAKE_SIDECAR_LOG", log_path.c_str(), 1);
    data = dir / "data";
    audio = test::write_file(dir / "meeting.wav", "RIFF....WAVE");
    options.search = SidecarSearch{};  // nothing beside the data folder
    options.shutdown_timeout = 2s;
  }

  void install_executable() {
    fs::create_directories(data / "bin" / "whisperx-sidecar");
    fs::create_symlink(FAKE_SIDECAR, data / "bin" / "whisperx-sidecar" / "whisperx-sidecar");
  }

  std::expected<TranscriptionResult, records::TranscriptionError> run(
      std::optional<std::string> language = std::nullopt, std::optional<std::string> token = std::nullopt,
      std::optional<std::string> prompt = std::nullopt) {
    return transcribe_diarize(audio, data, "small.en", language, 2, 6, token, prompt, options);
  }

  test::TempDir dir;
  fs::path data, audio, log_path;
  SidecarOptions options;
};

TEST_F(SidecarTest, RequestAndShutdownLinesAreExact) {
  install_executable();
  fs::create_directories(data / "models" / "whisperx");
  auto r = run(std::string("de"), std::string("hf_tok"), std::string("  keep my spaces "));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->text, "hello world");
  EXPECT_EQ(r->language, "de");
  ASSERT_EQ(r->segments.size(), 2u);
  EXPECT_EQ(r->segments[1].speaker_label, "SPEAKER_01");
  EXPECT_DOUBLE_EQ(r->segments[1].end_secs, 3.25);
  EXPECT_TRUE(r->timed_segments.empty());

  auto lines = lines_of(log_path);
  ASSERT_EQ(lines.size(), 2u);
  const auto id = nlohmann::json::parse(lines[0])["id"].get<uint64_t>();
  EXPECT_EQ(lines[0], fmt::format(R"({{"action":"transcribe_diarize","audio_path":"{}","device":"cpu","hf_token":"hf_tok",)"
                                  R"("id":{},"initial_prompt":"  keep my spaces ","language":"de","max_speakers":6,)"
                                  R"("min_speakers":2,"model_size":"small.en","models_dir":"{}"}})",
                                  audio.string(), id, (data / "models" / "whisperx").string()));
  EXPECT_EQ(lines[1], fmt::format(R"({{"action":"shutdown","id":{}}})", id + 1));

  // The next transcription takes the next id.
  fs::remove(log_path);
  ASSERT_TRUE(run().has_value());
  auto next = lines_of(log_path);
  EXPECT_EQ(nlohmann::json::parse(next[0])["id"].get<uint64_t>(), id + 1);
  EXPECT_EQ(nlohmann::json::parse(next[1])["id"].get<uint64_t>(), id + 2);
}

TEST_F(SidecarTest, OptionalMembersAreLeftOut) {
  install_executable();
  ASSERT_TRUE(run(std::nullopt, std::nullopt, std::string(" \t ")).has_value());
  auto req = nlohmann::json::parse(lines_of(log_path).at(0));
  for (const char* key : {"language", "hf_token", "initial_prompt", "models_dir"}) EXPECT_FALSE(req.contains(key)) << key;
  EXPECT_EQ(req["device"], "cpu");
}

TEST_F(SidecarTest, ReplyReading) {
  install_executable();
  ::setenv("FAKE_SIDECAR_REPLY",
           R"(  {"ok":true,"result":{"text":"t","segments":[{"text":"a","start_secs":3,"end_secs":4},)"
           R"({"text":"no start","end_secs":1},{"text":7,"start_secs":0,"end_secs":1},)"
           R"({"text":"b","start_secs":4.5,"end_secs":5,"speaker_label":""},)"
           R"({"text":"c","start_secs":5,"end_secs":6,"speaker_label":"S2"}]}}  )",
           1);
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->language, "en");
  ASSERT_EQ(r->segments.size(), 3u);
  EXPECT_EQ(r->segments[0].text, "a");
  EXPECT_DOUBLE_EQ(r->segments[0].start_secs, 3.0);
  EXPECT_EQ(r->segments[0].speaker_label, "speaker_0");
  EXPECT_EQ(r->segments[1].speaker_label, "");
  EXPECT_EQ(r->segments[2].speaker_label, "S2");

  ::setenv("FAKE_SIDECAR_REPLY", R"({"ok":true,"result":null})", 1);
  auto empty = run();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->text, "");
  EXPECT_EQ(empty->language, "en");
  EXPECT_TRUE(empty->segments.empty());
}

TEST_F(SidecarTest, FailedRepliesAndTheirTexts) {
  install_executable();
  struct Case {
    const char* reply;
    const char* message;
  };
  const Case cases[] = {
      {R"({"ok":true})", "Transcription failed: WhisperX response missing 'result' field"},
      {R"({"ok":"true","error":"boom"})", "Transcription failed: WhisperX sidecar error: boom"},
      {R"({"ok":false,"error":42})", "Transcription failed: WhisperX sidecar error: Unknown sidecar error"},
      {R"([1,2])", "Transcription failed: WhisperX sidecar error: Unknown sidecar error"},
  };
  for (const auto& c : cases) {
    ::setenv("FAKE_SIDECAR_REPLY", c.reply, 1);
    auto r = run();
    ASSERT_FALSE(r.has_value()) << c.reply;
    EXPECT_EQ(r.error().message(), c.message);
  }
  ::setenv("FAKE_SIDECAR_REPLY", "{\"ok\":true,\n\"result\":{}}", 1);
  auto split = run();
  ASSERT_FALSE(split.has_value());
  const std::string msg = split.error().message();
  EXPECT_EQ(msg.rfind("Transcription failed: Failed to parse WhisperX response: ", 0), 0u) << msg;
  EXPECT_TRUE(msg.ends_with("\nRaw: {\"ok\":true,")) << msg;
}

TEST_F(SidecarTest, SilentSidecarReportsItsStderr) {
  install_executable();
  for (const char* mode : {"exit_silent", "blank"}) {
    ::setenv("FAKE_SIDECAR_MODE", mode, 1);
    ::setenv("FAKE_SIDECAR_STDERR", "CUDA not available; model load failed", 1);
    auto r = run();
    ASSERT_FALSE(r.has_value()) << mode;
    EXPECT_EQ(r.error().message(),
              "Transcription failed: WhisperX sidecar returned empty response. stderr: CUDA not available; model load failed");
  }
}

TEST_F(SidecarTest, ChattyStderrDoesNotBlockTheReply) {
  install_executable();
  ::setenv("FAKE_SIDECAR_MODE", "flood_stderr", 1);
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->segments.size(), 2u);
}

TEST_F(SidecarTest, ShutdownProblemsStillGiveTheResult) {
  install_executable();
  options.shutdown_timeout = 300ms;
  for (const char* mode : {"ignore_shutdown", "shutdown_error", "no_shutdown_reply"}) {
    ::setenv("FAKE_SIDECAR_MODE", mode, 1);
    const auto start = std::chrono::steady_clock::now();
    auto r = run();
    ASSERT_TRUE(r.has_value()) << mode << ": " << r.error().message();
    EXPECT_EQ(r->text, "hello world");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << mode;  // the 60 s sleeper was ended
  }
}

TEST_F(SidecarTest, MissingAudioOrSidecar) {
  auto missing = transcribe_diarize(dir / "none.wav", data, "small", std::nullopt, 2, 6, std::nullopt, std::nullopt, options);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, records::TranscriptionError::Kind::AudioFileNotFound);
  auto no_sidecar = run();
  ASSERT_FALSE(no_sidecar.has_value());
  EXPECT_EQ(no_sidecar.error().message(),
            "Transcription failed: WhisperX sidecar not found. Ensure whisperx-sidecar or sidecar/whisperx/main.py exists.");
}

TEST_F(SidecarTest, ScriptFormRunsTheInterpreterWithTheScript) {
  const fs::path dev = dir / "src";
  fs::create_directories(dev / ".venv" / "bin");
  fs::create_symlink(FAKE_SIDECAR, dev / ".venv" / "bin" / "python");  // the fake ignores "-u main.py"
  test::write_file(data / "sidecar" / "whisperx" / "main.py", "# sidecar\n");
  options.search.dev_root = dev;
  test::LogCapture logs;
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto launch = logs.find(log::Level::Info, "Launching WhisperX Python sidecar");
  ASSERT_EQ(launch.size(), 1u);
  EXPECT_EQ(launch[0].field("python"), (dev / ".venv" / "bin" / "python").string());
  EXPECT_EQ(launch[0].field("script"), (data / "sidecar" / "whisperx" / "main.py").string());
}

TEST(SidecarLookup, PlacesInOrder) {
  test::TempDir dir;
  const fs::path exe_dir = dir / "app", data = dir / "data", dev = dir / "dev";
  SidecarSearch dev_build{exe_dir, dev, true};
  SidecarSearch release{exe_dir, std::nullopt, false};
  EXPECT_EQ(locate_whisperx_sidecar(data, dev_build), std::nullopt);

  test::write_file(dev / "sidecar" / "whisperx" / "main.py", "");
  EXPECT_EQ(locate_whisperx_sidecar(data, dev_build),
            (SidecarLaunch{SidecarLaunch::Kind::Script, "python3", dev / "sidecar" / "whisperx" / "main.py"}));
  EXPECT_EQ(locate_whisperx_sidecar(data, release), std::nullopt);  // no development look-ups

  test::write_file(data / "sidecar" / "whisperx" / "main.py", "");
  EXPECT_EQ(locate_whisperx_sidecar(data, dev_build)->script, data / "sidecar" / "whisperx" / "main.py");
  EXPECT_EQ(locate_whisperx_sidecar(data, release), std::nullopt);  // no bare interpreter either

  test::write_file(data / "bin" / "whisperx-sidecar" / "whisperx-sidecar", "");
  EXPECT_EQ(locate_whisperx_sidecar(data, release),
            (SidecarLaunch{SidecarLaunch::Kind::Executable, data / "bin" / "whisperx-sidecar" / "whisperx-sidecar", {}}));
  test::write_file(exe_dir / "whisperx-sidecar" / "whisperx-sidecar", "");
  EXPECT_EQ(locate_whisperx_sidecar(data, release)->program, exe_dir / "whisperx-sidecar" / "whisperx-sidecar");
}

TEST(SidecarLookup, ABuildMakesNoDevelopmentLookUpsUnlessTurnedOn) {
  // Only a build configured with -DTALLYWICK_DEV_BUILD=ON looks into the source tree or
  // runs a bare interpreter from the search path; the tests above that cover those
  // look-ups ask for them through SidecarSearch.
  const SidecarSearch search = SidecarSearch::current();
  EXPECT_EQ(search.dev_root, std::nullopt) << "configured with TALLYWICK_DEV_BUILD=ON";
  EXPECT_FALSE(search.allow_bare_python);
  EXPECT_EQ(SidecarOptions{}.search.dev_root, std::nullopt);
}

TEST(SidecarLookup, PythonAndModelsFolder) {
  test::TempDir dir;
  const fs::path dev = dir / "dev", data = dir / "data", exe_dir = dir / "app";
  EXPECT_EQ(find_python(SidecarSearch{std::nullopt, dev, true}), fs::path("python3"));
  EXPECT_EQ(find_python(SidecarSearch{std::nullopt, std::nullopt, false}), std::nullopt);
  test::write_file(dev / ".venv" / "bin" / "python", "");
  EXPECT_EQ(find_python(SidecarSearch{std::nullopt, dev, true}), dev / ".venv" / "bin" / "python");

  SidecarSearch s{exe_dir, dev, true};
  EXPECT_EQ(find_whisperx_models_dir(data, s), std::nullopt);
  fs::create_directories(dev / "models" / "whisperx");
  EXPECT_EQ(find_whisperx_models_dir(data, s), dev / "models" / "whisperx");
  EXPECT_EQ(find_whisperx_models_dir(data, SidecarSearch{exe_dir, std::nullopt, false}), std::nullopt);
  fs::create_directories(data / "models" / "whisperx");
  EXPECT_EQ(find_whisperx_models_dir(data, s), data / "models" / "whisperx");
  fs::create_directories(exe_dir / "models" / "whisperx");
  EXPECT_EQ(find_whisperx_models_dir(data, s), exe_dir / "models" / "whisperx");
}

TEST(SidecarModelSize, ByLanguageModeOrOverride) {
  records::AppSettings s;
  test::LogCapture logs;
  s.whisperx_model = "small";
  s.language_mode = records::LanguageMode::EnglishOnly;
  EXPECT_EQ(whisperx_model_size(s), "small.en");
  s.language_mode = records::LanguageMode::Multilingual;
  EXPECT_EQ(whisperx_model_size(s), "small");
  s.whisperx_model = "  ";
  EXPECT_EQ(whisperx_model_size(s), "small");
  EXPECT_TRUE(logs.events().empty());
  s.whisperx_model = " medium ";
  EXPECT_EQ(whisperx_model_size(s), "medium");
  auto warn = logs.find(log::Level::Warn, "settings.whisperx_model override in use");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("value"), "medium");
}

}  // namespace
}  // namespace tw::transcription
