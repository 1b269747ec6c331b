// The application with the real speech recogniser (whisper-cli as scripts/setup builds it):
// an installation's "bin" beside the executable holds it, a start copies it into the data
// folder's "bin", and process_meeting in serve mode transcribes an imported recording with
// it and the generated model, and goes on past transcription.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "support/running_app.hpp"
#include "support/temp_dir.hpp"
#include "support/whisper_cli.hpp"

namespace {

namespace fs = std::filesystem;
namespace whisper = tw::test::whisper;
using nlohmann::json;

TEST(ServeModeRealWhisperCli, ProcessMeetingInServeModeGoesPastTranscription) {
  TW_REQUIRE_WHISPER_CLI();
  tw::test::TempDir home;
  // An installation's folder: the executable (a hard link, or a copy on another file
  // system) with the recogniser in "bin" beside it.
  const fs::path install = home.path() / "install";
  fs::create_directories(install);
  std::error_code ec;
  fs::create_hard_link(TALLYWICK_EXE, install / "tallywick", ec);
  if (ec) fs::copy_file(TALLYWICK_EXE, install / "tallywick");
  whisper::install(install / "bin");
  const fs::path data = home.path() / "data" / "com.tallywick.app";
  whisper::write_model(data / "models" / "ggml-small.bin");
  const fs::path recording = home.path() / "meeting.wav";
  tw::test::tools::speak(recording,
                         "Thanks for joining. The budget review is on Monday, and the design notes are ready.",
                         {.total_secs = 60.0});

  tw::test::RunningApp app(home.path(), (install / "tallywick").string());
  ASSERT_TRUE(app.wait_for_address());
  EXPECT_TRUE(fs::is_regular_file(data / "bin" / "whisper-cli"));

  auto imported = app.call("import_audio", json{{"filePath", recording.string()}}.dump());
  ASSERT_TRUE(imported && imported->status == 200) << (imported ? imported->body : "no answer");
  const int64_t id = std::stoll(imported->body);
  auto processed = app.call("process_meeting", json{{"meetingId", id}}.dump(), 240);
  ASSERT_TRUE(processed) << "no answer from process_meeting";
  auto meeting = app.call("get_meeting", json{{"id", id}}.dump());
  ASSERT_TRUE(meeting && meeting->status == 200);
  const auto detail = json::parse(meeting->body);
  const std::string status = detail["status"];
  const std::string error = detail["errorMsg"].is_string() ? detail["errorMsg"].get<std::string>() : "";

  if (processed->status == 200) {
    EXPECT_EQ(status, "completed") << error;
    EXPECT_FALSE(detail["transcript"].is_null());
  } else {
    // The quality gate may refuse the model's noise: the status says so, and the answer is
    // the gate's, not a failure of the recogniser.
    EXPECT_EQ(status, "transcription-failed") << processed->body;
    EXPECT_NE(processed->body.find("quality"), std::string::npos) << processed->body;
  }
  EXPECT_EQ(processed->body.find("whisper-cli"), std::string::npos) << processed->body;
  EXPECT_EQ(error.find("whisper-cli"), std::string::npos) << error;
  // The recogniser's words reached the stored meeting.
  EXPECT_NE(meeting->body.find("meeting notes are ready"), std::string::npos) << meeting->body;
}

}  // namespace
