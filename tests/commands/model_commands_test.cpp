// The speech-model and local-model commands: the catalogues, the model id they take, and a
// download's answer, progress events and log lines (the downloads themselves are the
// download engine's and the installers' cases).
#include "support/command_harness.hpp"

#include "fakes/model_hub/fake_model_hub.hpp"
#include "support/hub_files.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

using namespace tw;
using namespace tw::test::hub_files;
namespace fs = std::filesystem;

namespace {

using Models = HubHarness;

}  // namespace

TEST(ModelCommands, CataloguesReportWhatIsOnDisk) {
  Models h;
  test::write_file(h.models() / "ggml-small.bin", "legacy");
  test::write_file(h.state->bin_dir / "ggml-medium-q5_0.bin", "");
  test::write_file(h.models() / kBaseEn, "never listed");
  auto rows = h.ok("available_models");
  EXPECT_EQ(rows, nlohmann::json::parse(R"j([
    {"id":"smallEn","name":"Small (English)","sizeMb":181,"downloaded":false},
    {"id":"small","name":"Small","sizeMb":181,"downloaded":true},
    {"id":"medium","name":"Medium","sizeMb":514,"downloaded":true},
    {"id":"largeV3Turbo","name":"Large V3 Turbo","sizeMb":547,"downloaded":false}])j"));

  fs::remove_all(h.models());
  EXPECT_EQ(h.ok("available_llm_models"), nlohmann::json::parse(R"j([
    {"id":"gemma3_1b","name":"Gemma 3 1B (Lite)","sizeMb":700,"downloaded":false},
    {"id":"phi4Mini","name":"Phi-4 Mini (Recommended)","sizeMb":2300,"downloaded":false}])j"));
  test::write_file(h.models() / kGemma, "");
  EXPECT_EQ(h.ok("available_llm_models")[0]["downloaded"], true);
}

TEST(ModelCommands, AModelIdIsRequiredAndRefusalsComeBackAsSent) {
  Models h;
  EXPECT_EQ(h.err("download_model"),
            "invalid args `modelId` for command `download_model`: command download_model missing required key modelId");
  EXPECT_EQ(h.err("download_model", {{"modelId", "BaseEn"}}), "Unknown model: 'BaseEn'");
  EXPECT_EQ(h.err("download_llm_model", {{"modelId", "Phi4Mini"}}), "Unknown LLM model: 'Phi4Mini'");
  EXPECT_TRUE(h.hub.requests().empty());
  EXPECT_TRUE(h.events().empty());
}

TEST(ModelCommands, AFullDownloadReportsEachPercentOnceThenTheFinalEvent) {
  Models h;
  test::LogCapture cap;
  const std::string body = bytes(5000);
  h.hub.publish(whisper(kBaseEn), paced(body));
  EXPECT_EQ(h.call("download_model", {{"modelId", "base_en"}}), core::CommandReply("null"));
  EXPECT_EQ(test::read_file(h.models() / kBaseEn), body);
  EXPECT_FALSE(fs::exists(h.part(kBaseEn)));
  auto ev = h.progress();
  ASSERT_EQ(ev.size(), 11u);  // 10, 20, ... 100 while streaming, then the final one
  for (size_t i = 0; i + 1 < ev.size(); ++i) {
    EXPECT_EQ(ev[i]["modelId"], "base_en");
    EXPECT_EQ(ev[i]["percent"], 10 * (i + 1));
    EXPECT_EQ(ev[i]["totalBytes"], 5000);
  }
  EXPECT_EQ(ev.back(), nlohmann::json::parse(R"({"modelId":"base_en","downloadedBytes":5000,"totalBytes":5000,"percent":100})"));
  EXPECT_FALSE(h.hub.requests().at(0).range);
  auto done = cap.find(log::Level::Info, "Model download complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("downloaded"), "5000");
  ASSERT_EQ(done[0].spans.size(), 1u);
  EXPECT_EQ(done[0].spans[0].name, "download_model");
  EXPECT_EQ(done[0].spans[0].fields.at(0).value, "base_en");
  EXPECT_TRUE(cap.contains(log::Level::Info, "Starting model download"));
}
