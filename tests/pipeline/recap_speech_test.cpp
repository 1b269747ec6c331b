// A run with a part that could not be transcribed: the notice stays in the stored
// transcript, while the recap, the list's preview and the title are made of what was said.
#include "pipeline/flow_fixture.hpp"
#include "storage/meetings.hpp"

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

}  // namespace
}  // namespace tw::test
