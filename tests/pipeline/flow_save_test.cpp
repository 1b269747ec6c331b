// The steps that store a run's results: the quality-gate boundaries of the transcript
// save, the recap save with its action items, the default-title rule and the final status.
#include "pipeline/steps.hpp"
#include "pipeline/cleanup.hpp"
#include "pipeline/flow_fixture.hpp"
#include "quality/quality.hpp"
#include "storage/action_items.hpp"
#include "storage/meetings.hpp"
#include "storage/transcripts.hpp"
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace tw::test {
namespace {

using pipeline::TranscriptionResult;

// A transcript of `words` words (distinct, ten to a segment) among which the given filler
// phrases stand as segments of their own, spread apart; the filler check scales their
// weights by 200 / words, which sets the score precisely.
TranscriptionResult filler_transcript(std::size_t words, const std::vector<std::string>& fillers) {
  TranscriptionResult r;
  r.language = "en";
  const std::size_t plain = words - fillers.size();
  std::size_t next_filler = 0;
  double t = 0.0;
  std::string current;
  std::size_t in_segment = 0;
  auto flush = [&](std::string text) {
    r.segments.push_back({t, t + 5.0, std::move(text), "speaker_0", std::nullopt});
    t += 5.0;
  };
  for (std::size_t i = 0; i < plain; ++i) {
    current += (current.empty() ? "" : " ") + fmt::format("w{}", i);
    if (++in_segment == 10) {
      flush(std::move(current));
      current.clear();
      in_segment = 0;
      if (next_filler < fillers.size() && r.segments.size() % 4 == 1) flush(fillers[next_filler++]);
    }
  }
  if (!current.empty()) flush(current);
  while (next_filler < fillers.size()) flush(fillers[next_filler++]);
  r.text = pipeline::join_segment_texts(r.segments);
  return r;
}

class PipelineSaveSteps : public ::testing::Test {
 protected:
  int64_t meeting() { return f.add_meeting(f.audio("m.wav")); }
  FlowFixture f;
};

TEST_F(PipelineSaveSteps, pipeline_quality_gate_boundaries) {
  struct Case {
    std::size_t words;
    std::vector<std::string> fillers;
    std::string score_text;
    bool gate_passes;
    std::optional<std::string> tier;
    std::string status;
  };
  const std::vector<Case> cases = {
      {197, {"amara.org", "amara.org", "[inaudible]"}, "0.29", false, std::nullopt, "transcription-failed"},
      {200, {"amara.org", "amara.org", "[inaudible]"}, "0.30", true, "low", "transcribed"},
      {176, {"amara.org", "[inaudible]"}, "0.49", true, "low", "transcribed"},
      {200, {"amara.org", "amara.org"}, "0.50", true, "high", "transcribed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.score_text);
    auto transcript = filler_transcript(c.words, c.fillers);
    const auto expected = quality::assess_transcript_quality(
        transcript.text, pipeline::clean_transcript_segments(transcript.segments).segments, "en");
    ASSERT_EQ(fmt::format("{:.2f}", expected.score), c.score_text);
    const std::string issues = text::join(expected.issues, "; ");

    const int64_t id = meeting();
    const auto before = transcript;
    auto cb = f.recorder();
    f.clear_progress();
    const std::vector<pipeline::SkippedStepNotice> skipped = {{"summarizing", 3, "Skipped"}, {"done", 5, "Low"}};
    auto saved = pipeline::save_transcription_step(f.db(), id, transcript, {}, "smallen",
                                                   core::PipelineProgress(&cb, id), 5, skipped);
    auto detail = storage::get_meeting_detail(f.db(), id);
    ASSERT_TRUE(detail->transcript.has_value());
    EXPECT_EQ(detail->transcript->source, "smallen");
    EXPECT_EQ(detail->quality_tier, c.tier);
    EXPECT_EQ(detail->status, c.status);
    if (!c.gate_passes) {
      ASSERT_FALSE(saved.has_value());
      const std::string message = fmt::format("Quality score {}: {}", c.score_text, issues);
      EXPECT_EQ(saved.error().message(), "Pipeline step failed: quality_gate — " + message);
      EXPECT_EQ(detail->error_msg, message);
      EXPECT_EQ(f.progress_lines(), (std::vector<std::string>{"summarizing|3|5|Skipped", "done|5|5|Low"}));
      EXPECT_EQ(transcript, before);
    } else {
      ASSERT_TRUE(saved.has_value());
      EXPECT_TRUE(f.progress().empty());
      if (c.tier == "low") {
        EXPECT_EQ(detail->error_msg,
                  fmt::format("Low confidence transcript (quality score {}): {}", c.score_text, issues));
      } else {
        EXPECT_EQ(detail->error_msg, std::nullopt);
      }
      EXPECT_EQ(transcript.text, detail->transcript->content);
    }
  }
}

TEST_F(PipelineSaveSteps, pipeline_transcript_that_cleans_away_fails_the_gate) {
  const int64_t id = meeting();
  TranscriptionResult r;
  r.language = "en";
  r.segments = {{0, 2, "[BLANK_AUDIO]", "speaker_0", std::nullopt}, {2, 4, ">>", "speaker_0", std::nullopt}};
  r.text = "[BLANK_AUDIO] >>";
  auto cb = f.recorder();
  auto saved = pipeline::save_transcription_step(f.db(), id, r, {}, "small", core::PipelineProgress(&cb, id), 5, {});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().step, "quality_gate");
  EXPECT_EQ(storage::get_meeting_detail(f.db(), id)->transcript->content, "");
}

// Two minutes of sound speech from a twenty-minute recording: stored with the tier "low"
// and a message saying how much it covers; in place of a confident transcript it is turned
// away and the meeting keeps what it had.
TEST_F(PipelineSaveSteps, pipeline_short_cover_is_low_and_does_not_replace_a_confident_transcript) {
  auto partial = [] {
    TranscriptionResult r = filler_transcript(120, {});
    r.audio_secs = 1200.0;
    return r;
  };
  auto cb = f.recorder();
  const int64_t fresh = meeting();
  TranscriptionResult r = partial();
  ASSERT_DOUBLE_EQ(r.segments.back().end_secs, 60.0);
  auto saved = pipeline::save_transcription_step(f.db(), fresh, r, {}, "small", core::PipelineProgress(&cb, fresh), 5, {});
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  auto stored = storage::get_meeting_detail(f.db(), fresh);
  EXPECT_EQ(stored->quality_tier, "low");
  EXPECT_EQ(stored->error_msg, "Low confidence transcript (quality score 1.00): the transcript covers only 1:00 of "
                               "the 20:00 recording (5%)");

  const int64_t kept = meeting();
  ASSERT_TRUE(storage::insert_transcript(f.db(), kept, {"en", "Earlier transcript text.", {}, "small"}).has_value());
  ASSERT_TRUE(storage::set_meeting_quality(f.db(), kept, 0.9, std::string("high"), "en").has_value());
  records::GeneratedRecap recap;
  recap.summary = "Earlier summary.";
  recap.source = "rule-based";
  ASSERT_TRUE(storage::insert_recap(f.db(), kept, recap, "en").has_value());
  ASSERT_TRUE(storage::update_meeting_status(f.db(), kept, "completed", std::nullopt).has_value());
  TranscriptionResult again = partial();
  auto refused = pipeline::save_transcription_step(f.db(), kept, again, {}, "small", core::PipelineProgress(&cb, kept), 5, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(pipeline::kept_earlier_transcript(refused.error())) << refused.error().message();
  auto after = storage::get_meeting_detail(f.db(), kept);
  EXPECT_EQ(after->transcript->content, "Earlier transcript text.");
  EXPECT_EQ(after->recap->summary, "Earlier summary.");
  EXPECT_EQ(after->quality_tier, "high");
  EXPECT_EQ(after->status, "completed");
}

TEST_F(PipelineSaveSteps, pipeline_recap_save_replaces_action_items_only_when_it_has_some) {
  const int64_t id = meeting();
  // An item an earlier recap made: a new recap with items replaces it.
  ASSERT_TRUE(storage::replace_meeting_action_items(f.db(), id, {{"Earlier item", std::nullopt, std::nullopt}}));
  records::GeneratedRecap recap;
  recap.summary = "Summary one.";
  recap.source = "rule-based";
  ASSERT_TRUE(pipeline::save_recap_step(f.db(), id, recap, "en").has_value());
  auto detail = storage::get_meeting_detail(f.db(), id);
  ASSERT_EQ(detail->action_items.size(), 1u);
  EXPECT_EQ(detail->action_items[0].text, "Earlier item");

  recap.summary = "Summary two.";
  recap.action_items = {"[Dana] Send the deck (by Friday)", "Book the room"};
  ASSERT_TRUE(pipeline::save_recap_step(f.db(), id, recap, "en").has_value());
  detail = storage::get_meeting_detail(f.db(), id);
  ASSERT_EQ(detail->action_items.size(), 2u);
  EXPECT_EQ(detail->action_items[0].owner, "Dana");
  EXPECT_EQ(detail->recap->summary, "Summary two.");

  // A failing insert keeps the stored recap.
  f.exec_sql("CREATE TRIGGER refuse_recap BEFORE INSERT ON recaps BEGIN SELECT RAISE(ABORT, 'no'); END;");
  recap.summary = "Summary three.";
  auto failed = pipeline::save_recap_step(f.db(), id, recap, "en");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().step, "save_recap");
  EXPECT_EQ(storage::get_meeting_detail(f.db(), id)->recap->summary, "Summary two.");
}

TEST_F(PipelineSaveSteps, pipeline_default_titles) {
  struct Case {
    std::string title;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"Meeting 2024-05-02 10:00", true}, {"Untitled", true},        {"Zoom Meeting", true},
      {"Meeting", false},                 {"meeting 2024-05-02", false}, {"Quarterly plan", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(pipeline::is_default_title(c.title), c.replaced);
    const int64_t id = f.add_meeting(f.audio("t.wav"), c.title);
    records::GeneratedRecap recap;
    recap.summary = "";  // an empty summary: the title comes from the transcript
    pipeline::auto_title_step(f.db(), id, &recap, "Budget review for the third quarter. Then more.");
    const auto title = storage::get_meeting_detail(f.db(), id)->title;
    if (c.replaced) EXPECT_NE(title, c.title);
    else EXPECT_EQ(title, c.title);
  }
}

TEST_F(PipelineSaveSteps, pipeline_finalize_status_and_done_report) {
  struct Case {
    bool recap_saved;
    bool transcript_present;
    std::optional<std::string> tier;
    std::optional<std::string> reason;
    std::string status;
    std::optional<std::string> message;
    std::optional<std::string> saved = std::nullopt;  // the message the transcript's save left
  };
  const std::string low = "Low confidence transcript (quality score 0.40). Review before sharing.";
  const std::string missing = "Part of the recording is missing from the transcript: 14:00\u201318:00.";
  const std::vector<Case> cases = {
      {true, true, "low", std::nullopt, "completed", low, low},
      {true, true, "high", std::nullopt, "completed", std::nullopt},
      // A transcript with a missing part keeps saying so once the meeting is completed.
      {true, true, "high", std::nullopt, "completed", missing, missing},
      {false, true, "high", std::nullopt, "transcribed", std::nullopt},
      {false, false, std::nullopt, std::nullopt, "failed", std::string(pipeline::kNoTranscriptMessage)},
      {false, false, std::nullopt, "Transcription failed: decoder exploded", "failed",
       "Transcription failed: decoder exploded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const int64_t id = meeting();
    const auto warning = c.saved ? std::optional<std::string_view>(*c.saved) : std::nullopt;
    ASSERT_TRUE(storage::update_meeting_status(f.db(), id, "transcribed", warning).has_value());
    if (c.tier) {
      ASSERT_TRUE(storage::set_meeting_quality(f.db(), id, 0.4, *c.tier, "en").has_value());
    }
    auto cb = f.recorder();
    f.clear_progress();
    const auto started = pipeline::Clock::now() - std::chrono::milliseconds(42'600);
    auto detail = pipeline::finalize_step(f.db(), id, c.recap_saved, false, c.transcript_present, "", started,
                                          core::PipelineProgress(&cb, id), 5, c.reason);
    ASSERT_TRUE(detail.has_value());
    EXPECT_EQ(detail->status, c.status);
    EXPECT_EQ(detail->error_msg, c.message);
    EXPECT_EQ(f.progress_lines(), (std::vector<std::string>{"done|5|5|Processing complete (43s)"}));
    ASSERT_TRUE(detail->processing_time_secs.has_value());
    EXPECT_NEAR(*detail->processing_time_secs, 42.6, 1.0);
  }
}

}  // namespace
}  // namespace tw::test
