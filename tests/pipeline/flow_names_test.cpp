// End to end through the recogniser double: names that open the recogniser's segments and
// sentences reach the stored transcript and its recap as they were said, under a persona
// whose terms they are near, while a misheard term in the same meeting is still mended.
#include "pipeline/flow_fixture.hpp"
#include "storage/meetings.hpp"

#include <gtest/gtest.h>

namespace tw::test {
namespace {

TEST(PipelineFlowNames, NamesAtSegmentStartsStayInTheTranscriptAndRecap) {
  FlowFixture f;
  f.install_whisper();
  f.install_model();
  f.update_settings([](records::AppSettings& s) {
    s.persona = records::PersonaId::Engineering;
    s.summary_mode = records::SummaryMode::RuleBased;
  });
  const auto file = f.audio("names.wav");
  write_wav(file, 70.0, 4000);
  f.script_whisper({{"*.wav",
                     {{"texts",
                       {"Jiri, could you share the Jira board before Friday?",
                        "Azra said the Docker images are ready for the release.",
                        "Noda will confirm the migration plan tomorrow, we decided.",
                        "Linnea's team owns the rollback and we decided to keep the canary.",
                        "Chun asked about the latency numbers from the dashboard.",
                        "Persson will send the design doc by Monday.",
                        "Reddit threads keep asking why the kubernetis upgrade slipped."}}}}});
  const int64_t id = f.add_meeting(file);
  auto result = pipeline::process_meeting_flow(f.state(), id, {});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(result->status, "completed");
  auto detail = storage::get_meeting_detail(f.db(), id);
  ASSERT_TRUE(detail.has_value() && detail->transcript && detail->recap);

  const std::string& content = detail->transcript->content;
  for (const char* name : {"Jiri, could", "Azra said", "Noda will", "Linnea's team", "Chun asked", "Persson will",
                           "Reddit threads"}) {
    EXPECT_NE(content.find(name), std::string::npos) << name << " in: " << content;
  }
  for (const auto& segment : detail->transcript->segments) {
    for (const char* wrong : {"Jira,", "Azure", "Node ", "Linear", "Churn", "Persona", "Redis"}) {
      EXPECT_EQ(segment.text.find(wrong), std::string::npos) << segment.text;
    }
  }
  // The misheard term is mended all the same.
  EXPECT_NE(content.find("Kubernetes upgrade"), std::string::npos) << content;

  const auto& recap = *detail->recap;
  std::string all = recap.summary.value_or("");
  for (const auto* list : {&recap.key_points, &recap.action_items, &recap.decisions, &recap.open_questions}) {
    for (const auto& item : *list) all += "\n" + item;
  }
  for (const char* wrong : {"Jira,", "Azure", "Node ", "Linear", "Churn", "Persona ", "Redis"}) {
    EXPECT_EQ(all.find(wrong), std::string::npos) << wrong << " in: " << all;
  }
  std::size_t names = 0;
  for (const char* name : {"Jiri", "Azra", "Noda", "Linnea", "Chun", "Persson"}) names += all.find(name) != std::string::npos;
  EXPECT_GE(names, 2u) << all;
}

}  // namespace
}  // namespace tw::test
