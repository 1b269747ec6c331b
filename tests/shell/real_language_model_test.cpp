// The application with the real language-model tool (llama-cli as scripts/setup builds it):
// an installation's "bin" beside the executable holds it, a start copies it into the data
// folder's "bin", and in serve mode, with the "llm-local" recap mode and the generated model
// in the models folder, process_meeting and regenerate_recap both end with that model's
// recap, and available_llm_models reports the installed file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

TEST(ServeModeRealLlamaCli, LocalRecapInServeModeIsTheGeneratedModelsAnswer) {
  TW_REQUIRE_LLAMA_CLI();
  tw::test::TempDir home;
  // An installation's folder: the executable, the speech recogniser's stand-in and the real
  // language-model tool in "bin".
  const fs::path install = tw::test::make_installation(home.path(), TALLYWICK_EXE, FAKE_WHISPER_CLI);
  llama::install(install / "bin");
  const fs::path data = tw::test::make_data_with_recogniser_model(home.path());
  llama::write_model(data / "models" / "Phi-4-mini-instruct-Q4_K_M.gguf");
  // Twelve seconds, so the stand-in's transcript passes the quality gate.
  const fs::path recording = home.path() / "meeting.wav";
  ASSERT_EQ(tw::test::wait_for(tw::test::spawn({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", recording.string(),
                                                "synth", "12", "sine", "440", "vol", "0.5"})),
            0);

  tw::test::RunningApp app(home.path(), (install / "tallywick").string());
  ASSERT_TRUE(app.wait_for_address());
  EXPECT_TRUE(fs::is_regular_file(data / "bin" / "llama-cli"));

  // The model choice lists the installed file as downloaded, the other one as not.
  const json models = tw::test::app_answer(app, "available_llm_models", json::object());
  ASSERT_TRUE(models.is_array()) << models;
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0]["id"], "gemma3_1b");
  EXPECT_EQ(models[0]["downloaded"], false);
  EXPECT_EQ(models[1]["id"], "phi4Mini");
  EXPECT_EQ(models[1]["downloaded"], true);

  json settings = tw::test::app_answer(app, "get_settings", json::object());
  ASSERT_TRUE(settings.is_object());
  settings["summaryMode"] = "llm-local";
  settings["localLlmModel"] = "phi4Mini";
  tw::test::app_answer(app, "update_settings", json{{"settings", settings}});

  const json imported = tw::test::app_answer(app, "import_audio", json{{"filePath", recording.string()}});
  ASSERT_TRUE(imported.is_number_integer()) << imported;
  const int64_t id = imported.get<int64_t>();
  const json processed = tw::test::app_answer(app, "process_meeting", json{{"meetingId", id}}, 240);
  ASSERT_TRUE(processed.is_object());
  EXPECT_EQ(processed["status"], "completed");
  const json meeting = tw::test::app_answer(app, "get_meeting", json{{"id", id}});
  ASSERT_TRUE(meeting.is_object());
  ASSERT_TRUE(meeting["recap"].is_object()) << meeting;
  EXPECT_EQ(meeting["recap"]["summary"], llama::kGeneratedSummary) << meeting["recap"];
  EXPECT_EQ(meeting["recap"]["source"], "llm-local");
  EXPECT_EQ(meeting["recap"]["actionItems"], json::array({"[Ana] to send the design notes (by Friday)"}))
      << meeting["recap"];

  const json again = tw::test::app_answer(app, "regenerate_recap", json{{"meetingId", id}}, 240);
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again["status"], "completed");
  EXPECT_EQ(again["recap"]["summary"], llama::kGeneratedSummary) << again["recap"];
  EXPECT_EQ(again["recap"]["source"], "llm-local");
}

}  // namespace
