// The diarisation and sidecar commands: their arguments, the status answers and the
// set-ups' answers (the set-ups themselves are the installers' cases).
#include "support/command_harness.hpp"

#include "fakes/http/fake_http_server.hpp"
#include "storage/settings_repo.hpp"

#include <gtest/gtest.h>

using namespace tw;
namespace fs = std::filesystem;

TEST(DiarizationCommands, StatusRowsFollowTheInstalledFiles) {
  test::CommandHarness h;
  EXPECT_EQ(h.ok("diarization_model_status"), nlohmann::json::parse(R"j([
    {"id":"segmentation","name":"Pyannote Segmentation 3.0","sizeMb":6,"downloaded":false},
    {"id":"embedding","name":"NeMo TitaNet Small","sizeMb":24,"downloaded":false},
    {"id":"cli","name":"Sherpa-ONNX Diarization CLI","sizeMb":8,"downloaded":false}])j"));
}

TEST(WhisperxCommands, StatusFollowsTheSidecarTheModelsAndTheToken) {
  test::CommandHarness h;
  auto status = [&] { return h.ok("check_whisperx_status"); };
  EXPECT_EQ(status(), nlohmann::json::parse(
                          R"({"sidecarInstalled":false,"modelsInstalled":false,"hfTokenSet":false,"ready":false})"));
  ASSERT_TRUE(storage::save_hf_token(*h.state->db, "  \t "));
  EXPECT_EQ(status()["hfTokenSet"], false);
  ASSERT_TRUE(storage::save_hf_token(*h.state->db, "hf_x"));
  fs::create_directories(h.state->models_dir / "whisperx");
  EXPECT_EQ(status(), nlohmann::json::parse(
                          R"({"sidecarInstalled":false,"modelsInstalled":true,"hfTokenSet":true,"ready":false})"));
  fs::remove(h.state->models_dir / "whisperx");
  test::write_file(h.state->bin_dir / "whisperx-sidecar" / "whisperx-sidecar", "");
  EXPECT_EQ(status(), nlohmann::json::parse(
                          R"({"sidecarInstalled":true,"modelsInstalled":false,"hfTokenSet":true,"ready":true})"));
}

TEST(DiarizationCommands, ASetUpWithNothingMissingAnswersNullAndAsksNoOne) {
  test::CommandHarness h;
  h.state->downloads.diarization_releases = fmt::format("http://127.0.0.1:{}/diar", test::unused_loopback_port());
  test::write_file(h.state->models_dir / "diarization" / "embedding.onnx", "");
  test::write_file(h.state->models_dir / "diarization" / "segmentation.onnx", "");
  test::write_file(h.state->bin_dir / "sherpa-onnx-offline-speaker-diarization", "");
  EXPECT_EQ(h.call("download_diarization_models"), core::CommandReply("null"));
  EXPECT_TRUE(h.events().empty());
}

TEST(WhisperxCommands, TheTokenIsOptionalTextHandedOverAsSent) {
  test::CommandHarness h;
  h.state->downloads.sidecar_releases = fmt::format("http://127.0.0.1:{}/maker", test::unused_loopback_port());
  test::write_file(h.state->bin_dir / "whisperx-sidecar" / "whisperx-sidecar", "");
  fs::create_directories(h.state->models_dir / "whisperx");
  for (const auto& args : {nlohmann::json::object(), nlohmann::json{{"hfToken", nullptr}}}) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(h.call("download_whisperx", args), core::CommandReply("null"));
    EXPECT_EQ(storage::load_settings(*h.state->db)->hf_token, std::nullopt);
  }
  EXPECT_EQ(h.call("download_whisperx", {{"hfToken", " hf_given "}}), core::CommandReply("null"));
  EXPECT_EQ(storage::load_settings(*h.state->db)->hf_token, "hf_given");
  auto text = h.err("download_whisperx", {{"hfToken", 5}});
  EXPECT_TRUE(text.starts_with("invalid args `hfToken` for command `download_whisperx`: ")) << text;
  EXPECT_EQ(storage::load_settings(*h.state->db)->hf_token, "hf_given");
}
