// End to end through the recogniser double, what the stored transcript and its recap say:
// names that open the recogniser's segments and sentences as they were said, under a
// persona whose terms they are near (a misheard term in the same meeting still mended), and
// a character the recogniser's tokenizer split at a speaker change whole, with none of its
// markers.
#include "pipeline/flow_fixture.hpp"
#include "records/json.hpp"
#include "storage/meetings.hpp"

#include <gtest/gtest.h>

namespace tw::test {
namespace {

TEST(PipelineFlowTranscriptText, NamesAtSegmentStartsStayInTheTranscriptAndRecap) {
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

// The recogniser's own output for a two-side meeting: one segment over both sides, the "ň"
// of "Plzeň" split over two tokens around a timestamp marker right where the microphone's
// turn ends at 10 s.
std::string split_character_output() {
  auto tok = [](const std::string& text, int from, int to) {
    return "{\"text\": \"" + text + "\", \"offsets\": {\"from\": " + std::to_string(from) +
           ", \"to\": " + std::to_string(to) + "}}";
  };
  std::vector<std::string> tokens = {tok("[_BEG_]", 0, 0),      tok(" We", 100, 600),     tok(" met", 600, 1200),
                                     tok(" the", 1200, 2500),    tok(" team", 2500, 4000), tok(" in", 4000, 6000),
                                     tok(" Plze", 6000, 9900),   tok("\xC5", 9900, 9990),  tok("[_TT_500]", 9990, 10000),
                                     tok("\x88", 10000, 10100)};
  // The Remote side's words, evenly over its 10 s.
  const std::vector<std::string> remote = {" today", " and", " the", " budget", " plan", " holds", " for", " the",
                                           " launch,", " so", " the", " release", " goes", " out", " on", " Monday",
                                           " as", " agreed", " with", " everyone", " here."};
  for (std::size_t i = 0; i < remote.size(); ++i) {
    tokens.push_back(tok(remote[i], 10100 + static_cast<int>(i) * 450, 10100 + static_cast<int>(i + 1) * 450));
  }
  std::string joined;
  for (std::size_t i = 0; i < tokens.size(); ++i) joined += (i ? ", " : "") + tokens[i];
  return "{\"result\": {\"language\": \"en\"}, \"transcription\": [{\"offsets\": {\"from\": 0, \"to\": 20000}, "
         "\"text\": \" We met the team in Plze\xC5\x88 today and the budget plan holds for the launch, so the release goes "
         "out on Monday as agreed with everyone here.\", "
         "\"tokens\": [" + joined + "]}]}";
}

TEST(PipelineFlowTranscriptText, ACharacterSplitAtASpeakerChangeIsStoredWhole) {
  FlowFixture f;
  f.install_whisper();
  f.install_model();
  f.update_settings([](records::AppSettings& s) { s.summary_mode = records::SummaryMode::RuleBased; });
  const auto file = f.audio("plzen.wav");
  write_two_source_meeting(file, 20.0);
  const auto output = f.tmp().path() / "whisper_output.json";
  write_file(output, split_character_output());
  f.env().set("FAKE_WHISPER_JSON", output.string());
  const int64_t id = f.add_meeting(file);
  auto result = pipeline::process_meeting_flow(f.state(), id, {});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  auto detail = storage::get_meeting_detail(f.db(), id);
  ASSERT_TRUE(detail.has_value() && detail->transcript && detail->recap);

  auto clean = [](const std::string& text) {
    return records::is_valid_utf8(text) && text.find("\xEF\xBF\xBD") == std::string::npos &&
           text.find("[_") == std::string::npos;
  };
  const auto& transcript = *detail->transcript;
  EXPECT_TRUE(clean(transcript.content)) << transcript.content;
  EXPECT_NE(transcript.content.find("Plze\xC5\x88"), std::string::npos) << transcript.content;
  bool remote = false;
  for (const auto& segment : transcript.segments) {
    EXPECT_TRUE(clean(segment.text)) << segment.speaker_label << ": " << segment.text;
    remote = remote || segment.speaker_label == "Remote";
  }
  EXPECT_TRUE(remote) << "the segment is cut at the side change";
  ASSERT_EQ(transcript.segments.size(), 2u);
  EXPECT_EQ(transcript.segments[0].text, "We met the team in Plze\xC5\x88");
  EXPECT_TRUE(transcript.segments[1].text.starts_with("today and the budget")) << transcript.segments[1].text;
  const auto& recap = *detail->recap;
  std::string all = recap.summary.value_or("");
  for (const auto* list : {&recap.key_points, &recap.action_items, &recap.decisions, &recap.open_questions}) {
    for (const auto& item : *list) all += "\n" + item;
  }
  EXPECT_TRUE(clean(all)) << all;
}

}  // namespace
}  // namespace tw::test
