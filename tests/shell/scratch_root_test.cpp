// The program's scratch folder removed under the running program (as a clean-up of the
// system's temporary folder does to a program that runs for days): the next processing
// still transcribes a long recording in chunks and writes its recap with the local
// language-model tool, whose prompt file goes into the folder made again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/installation.hpp"
#include "support/llama_cli.hpp"
#include "support/recorded_audio.hpp"
#include "support/app_answer.hpp"
#include "support/running_app.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace llama = tw::test::llama;
using nlohmann::json;

TEST(ScratchFolder, RemovedUnderTheRunningProgramChunksAndLocalRecapStillWork) {
  TW_REQUIRE_LLAMA_CLI();
  tw::test::TempDir home;
  const fs::path install = tw::test::make_installation(home.path(), TALLYWICK_EXE, FAKE_WHISPER_CLI);
  llama::install(install / "bin");
  const fs::path data = tw::test::make_data_with_recogniser_model(home.path());
  llama::write_model(data / "models" / "Phi-4-mini-instruct-Q4_K_M.gguf");
  // Seven minutes: two chunks of the plan.
  const fs::path recording = home.path() / "meeting.wav";
  ASSERT_EQ(tw::test::wait_for(tw::test::spawn({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", recording.string(),
                                                "synth", "420", "sine", "440", "vol", "0.5"})),
            0);
  const fs::path tmp = home.path() / "tmp";
  fs::create_directories(tmp);
  const fs::path runs = home.path() / "whisper_runs.jsonl";

  tw::test::RunningApp app(home.path(), (install / "tallywick").string(),
                           {.extra_env = {"TMPDIR=" + tmp.string(), "FAKE_WHISPER_LOG=" + runs.string()}});
  ASSERT_TRUE(app.wait_for_address());
  std::vector<fs::path> roots;
  for (const auto& e : fs::directory_iterator(tmp)) roots.push_back(e.path());
  ASSERT_EQ(roots.size(), 1u) << "the program's scratch root in its temporary folder";
  fs::remove_all(roots[0]);

  json settings = tw::test::app_answer(app, "get_settings", json::object());
  ASSERT_TRUE(settings.is_object());
  settings["summaryMode"] = "llm-local";
  settings["localLlmModel"] = "phi4Mini";
  tw::test::app_answer(app, "update_settings", json{{"settings", settings}});
  const json imported = tw::test::app_answer(app, "import_audio", json{{"filePath", recording.string()}});
  ASSERT_TRUE(imported.is_number_integer()) << imported;
  const json processed = tw::test::app_answer(app, "process_meeting", json{{"meetingId", imported.get<int64_t>()}}, 240);
  ASSERT_TRUE(processed.is_object());
  EXPECT_EQ(processed["status"], "completed") << processed;

  std::vector<std::string> files;
  std::ifstream in(runs);
  for (std::string line; std::getline(in, line);) files.push_back(json::parse(line)["file"].get<std::string>());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"chunk_0.wav", "chunk_1.wav"}));
  const json meeting = tw::test::app_answer(app, "get_meeting", json{{"id", imported.get<int64_t>()}});
  ASSERT_TRUE(meeting.is_object());
  ASSERT_TRUE(meeting["recap"].is_object()) << meeting;
  EXPECT_EQ(meeting["recap"]["source"], "llm-local");
  EXPECT_EQ(meeting["recap"]["summary"], llama::kGeneratedSummary);
  EXPECT_TRUE(fs::is_directory(roots[0]));
}

}  // namespace
