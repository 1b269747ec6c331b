// A run with a part that could not be transcribed: the notice stays in the stored
// transcript, while the recap, the list's preview and the title are made of what was said.
#include "pipeline/flow_fixture.hpp"
#include "storage/meetings.hpp"
#include "pipeline/steps.hpp"
#include "summary/transcript_notices.hpp"

#include <gtest/gtest.h>

namespace tw::test {
namespace {

bool holds_the_notice(std::string_view text) {
  for (std::string_view word : {"\u26A0", "Transcription", "chunk", "whisper", "Missing", "missing"}) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

TEST(PipelineRecapSpeech, AMissingPartIsNoPartOfTheRecapPreviewOrTitle) {
  FlowFixture f;
  f.install_whisper();
  f.install_model();
  const auto file = f.audio("gap_end.wav");
  write_wav(file, 400.0, 4000);
  f.script_whisper({{"chunk_1.wav", {{"mode", "fail"}}}});
  const int64_t id = f.add_meeting(file);
  auto result = pipeline::process_meeting_flow(f.state(), id, {});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->status, "completed");
  ASSERT_TRUE(result->transcript && result->recap);
  EXPECT_TRUE(holds_the_notice(result->transcript->content)) << "the notice stays in the transcript";

  const auto& recap = *result->recap;
  ASSERT_TRUE(recap.summary);
  EXPECT_FALSE(holds_the_notice(*recap.summary)) << *recap.summary;
  for (const auto* list : {&recap.key_points, &recap.action_items, &recap.decisions, &recap.open_questions}) {
    for (const auto& item : *list) EXPECT_FALSE(holds_the_notice(item)) << item;
  }
  EXPECT_FALSE(holds_the_notice(result->title)) << result->title;
  auto listed = storage::list_meeting_summaries(f.db(), 10, 0);
  ASSERT_TRUE(listed.has_value() && listed->size() == 1);
  ASSERT_TRUE(listed->at(0).summary_preview);
  EXPECT_FALSE(holds_the_notice(*listed->at(0).summary_preview)) << *listed->at(0).summary_preview;
}

// Whatever brackets the recogniser's error holds, the notice written over the missing part
// is read back whole: nothing of it is taken for speech.
TEST(PipelineRecapSpeech, AnErrorsBracketsNeverEndTheNoticeEarly) {
  const std::vector<std::string> errors = {
      "bad token ] We decided to drop the launch.", "a ] b [ c", "[[x", "]]] We decided to drop the launch.",
      "[ERROR] model load failed", "plain failure", "\u26A0\uFE0F [Transcription missing 0:00\u20131:00 \u2014 nested]",
  };
  for (const auto& error : errors) {
    const std::string notice = pipeline::missing_chunk_marker(300, 540, 1, error);
    const std::string text = "Before the gap. " + notice + " After the gap.";
    EXPECT_EQ(summary::speech_only(text), "Before the gap. After the gap.") << notice;
    EXPECT_EQ(summary::missing_spans(text), (std::vector<std::string>{"5:00\u20139:00"})) << notice;
    EXPECT_TRUE(notice.ends_with("]")) << notice;
  }
}

// End to end: a chunk whose failure quotes a "]" leaves its notice whole in the stored
// transcript, and the recap holds nothing of the error.
TEST(PipelineRecapSpeech, AnErrorWithABracketStaysOutOfTheRecap) {
  FlowFixture f;
  f.install_whisper();
  f.install_model();
  const auto file = f.audio("gap_bracket.wav");
  write_wav(file, 400.0, 4000);
  f.script_whisper({{"chunk_1.wav", {{"mode", "fail"}}}});
  f.env().set("FAKE_WHISPER_STDERR", "unexpected ] in model header. We decided to drop the launch.");
  const int64_t id = f.add_meeting(file);
  auto result = pipeline::process_meeting_flow(f.state(), id, {});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_TRUE(result->transcript && result->recap);
  const std::string& content = result->transcript->content;
  EXPECT_NE(content.find("unexpected ) in model header"), std::string::npos) << content;
  EXPECT_EQ(summary::speech_only(content).find("drop the launch"), std::string::npos) << content;
  const auto& recap = *result->recap;
  std::string all = recap.summary.value_or("");
  for (const auto* list : {&recap.key_points, &recap.action_items, &recap.decisions, &recap.open_questions}) {
    for (const auto& item : *list) all += "\n" + item;
  }
  EXPECT_EQ(all.find("drop the launch"), std::string::npos) << all;
  EXPECT_FALSE(holds_the_notice(all)) << all;
}

}  // namespace
}  // namespace tw::test
