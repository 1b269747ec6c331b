// Library records: the compact and indented forms, segment values and the segment reader.
#include "records/library.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <cmath>
#include <limits>

using namespace tw::records;

namespace {

MeetingDetail sample_detail() {
  MeetingDetail d;
  d.id = 7;
  d.uuid = "0f8e2a4c-1d3b-4c5e-8f6a-7b9c0d1e2f3a";
  d.title = "Weekly \"sync\" \\ caf\xC3\xA9/planning";
  d.started_at = "2025-03-01T09:15:00Z";
  d.ended_at = "2025-03-01T10:45:00Z";
  d.duration_secs = 5400.0;
  d.audio_path = "/home/u/.local/share/com.tallywick.app/audio/meeting_7.wav";
  Transcript t;
  t.id = 11;
  t.uuid = "t-11";
  t.language = "en";
  t.content = "Hello.\nHi there.";
  t.segments = {{0.0, 1.5, "Hello.", "You", std::nullopt}, {1.5, 3.25, "Hi there.", "Remote", 4}};
  t.source = "local";
  t.is_polished = true;
  d.transcript = t;
  Transcript tr;
  tr.id = 12;
  tr.uuid = "t-12";
  tr.language = "de";
  tr.is_translation = true;
  tr.content = "";
  tr.source = "translation";
  d.translations = {tr};
  Recap r;
  r.id = 3;
  r.uuid = "r-3";
  r.language = "en";
  r.summary = "We met.";
  r.key_points = {"Point one", "Point two"};
  r.source = "rule-based";
  r.persona = "General";
  r.persona_insights = R"({"risks":["late"]})";
  r.open_questions = {"When?"};
  d.recap = r;
  ActionItem a;
  a.id = 5;
  a.uuid = "a-5";
  a.meeting_id = 7;
  a.text = "Send notes";
  a.due_date = "Friday";
  a.status = ActionItemStatus::Done;
  a.created_at = "2025-03-01 10:50:00";
  a.updated_at = "2025-03-01 10:51:00";
  d.action_items = {a};
  d.status = "completed";
  d.processing_time_secs = 12.5;
  d.notes = "tab\there";
  d.updated_at = "2025-03-01 11:00:00";
  d.quality_score = 0.8;
  d.quality_tier = "good";
  d.detected_language = "en";
  return d;
}

}  // namespace

TEST(RecordsLibrary, MeetingExportMatchesTheGoldenDocumentByteForByte) {
  std::string golden = tw::test::read_file(std::filesystem::path(RECORDS_GOLDEN_DIR) / "meeting_detail_pretty.json");
  EXPECT_EQ(serialize_meeting_detail_pretty(sample_detail()), golden);
}

TEST(RecordsLibrary, EmptyMeetingWritesNullsAndEmptyLists) {
  MeetingDetail d;
  d.duration_secs = std::nan("");
  d.status = "captured";
  EXPECT_EQ(meeting_detail_response(d),
            R"({"id":0,"uuid":"","title":"","startedAt":"","endedAt":"","durationSecs":null,"audioPath":"",)"
            R"("transcript":null,"translations":[],"recap":null,"actionItems":[],"status":"captured","errorMsg":null,)"
            R"("isFavorite":false,"processingTimeSecs":null,"notes":null,"description":null,"updatedAt":null,)"
            R"("qualityScore":null,"qualityTier":null,"detectedLanguage":null})");
  std::string pretty = serialize_meeting_detail_pretty(d);
  EXPECT_NE(pretty.find("\n  \"translations\": [],\n"), std::string::npos);
  EXPECT_NE(pretty.find("\n  \"actionItems\": [],\n"), std::string::npos);
  EXPECT_EQ(pretty.back(), '}');
}

TEST(RecordsLibrary, ActionItemLeavesOutAnAbsentMeetingTitle) {
  ActionItem a;
  a.id = 1;
  a.uuid = "u";
  a.meeting_id = 2;
  a.text = "t";
  a.created_at = "c";
  a.updated_at = "d";
  EXPECT_EQ(serialize_action_item(a),
            R"({"id":1,"uuid":"u","meetingId":2,"text":"t","owner":null,"dueDate":null,"status":"open",)"
            R"("createdAt":"c","updatedAt":"d"})");
  a.meeting_title = "M";
  EXPECT_TRUE(action_item_response(a).ends_with(R"("updatedAt":"d","meetingTitle":"M"})"));
  EXPECT_EQ(action_item_status_from_column("done"), ActionItemStatus::Done);
  EXPECT_EQ(action_item_status_from_column("Done"), ActionItemStatus::Open);
}

TEST(RecordsLibrary, OtherRecordsWriteEveryKeyInOrder) {
  MeetingSummary m;
  m.id = -3;
  m.duration_secs = 90.0;
  m.status = "failed";
  m.error_msg = "x";
  m.action_item_count = 4;
  EXPECT_EQ(serialize_meeting_summary(m),
            R"({"id":-3,"uuid":"","title":"","startedAt":"","durationSecs":90.0,"hasTranscript":false,)"
            R"("hasRecap":false,"status":"failed","errorMsg":"x","summaryPreview":null,"actionItemCount":4,)"
            R"("isFavorite":false,"qualityTier":null})");
  Recap r;
  EXPECT_EQ(serialize_recap(r),
            R"({"id":0,"uuid":"","language":"","summary":null,"keyPoints":[],"actionItems":[],"decisions":[],)"
            R"("source":"","persona":null,"personaInsights":null,"openQuestions":[]})");
  EXPECT_EQ(speaker_response(Speaker{1, "u", "Ann", "c", true}),
            R"({"id":1,"uuid":"u","name":"Ann","createdAt":"c","hasVoiceprint":true})");
  DailyDashboard day;
  day.date = "2025-03-01";
  day.stats = DashboardStats{1, 1e16, 2, 1};
  EXPECT_EQ(daily_dashboard_response(day),
            R"({"date":"2025-03-01","meetings":[],"actionItems":[],"stats":{"meetingCount":1,)"
            R"("totalDurationSecs":1e16,"actionItemCount":2,"pendingActionItems":1},"dailyNote":""})");
  EXPECT_EQ(to_json_string(std::vector<Speaker>{}), "[]");
  std::string one = serialize_speaker(Speaker{});
  EXPECT_EQ(to_json_string(std::vector<Speaker>{Speaker{}, Speaker{}}), "[" + one + "," + one + "]");
}

TEST(RecordsLibrary, SegmentValuesSortTheirKeys) {
  TranscriptSegment s{1.0, std::numeric_limits<double>::infinity(), "hi", "You", std::nullopt};
  EXPECT_EQ(write_value(transcript_segment_to_value(s)),
            R"({"endSecs":null,"speakerId":null,"speakerLabel":"You","startSecs":1.0,"text":"hi"})");
  std::string one = write_value(transcript_segment_to_value(s));
  EXPECT_EQ(write_value(transcript_segments_to_value({s, s})), "[" + one + "," + one + "]");
}

TEST(RecordsLibrary, SegmentReaderAcceptsObjectAndArrayForms) {
  auto r = read_transcript_segment(R"({"text":"hi","speakerLabel":"You","startSecs":1,"endSecs":2.5})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (TranscriptSegment{1.0, 2.5, "hi", "You", std::nullopt}));
  EXPECT_EQ(serialize_transcript_segment(*r),
            R"({"startSecs":1.0,"endSecs":2.5,"text":"hi","speakerLabel":"You","speakerId":null})");
  EXPECT_EQ(read_transcript_segment(R"([1, 2.5, "hi", "You", null])").value(), *r);
  EXPECT_EQ(read_transcript_segment(R"({"startSecs":0,"endSecs":1,"text":"","speakerLabel":"x","speakerId":-9,"Extra":[{}]})")
                ->speaker_id,
            std::optional<int64_t>(-9));
  auto list = read_transcript_segments(serialize_transcript_segments({*r, *r}));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(read_transcript_segments(" [ ] ")->size(), 0u);
}

TEST(RecordsLibrary, SegmentReaderRefusals) {
  struct Case { const char* text; const char* error; };
  const Case cases[] = {
      {R"([1, 2.5, "hi", "You"])", "invalid length 4, expected struct TranscriptSegment with 5 elements at line 1 column 21"},
      {R"([1, 2.5, "hi", "You", null, 1])", "trailing characters at line 1 column 27"},
      {R"({"startSecs":1,"endSecs":2,"text":"hi"})", "missing field `speakerLabel` at line 1 column 39"},
      {R"({"StartSecs":1,"endSecs":2,"text":"hi","speakerLabel":"x"})", "missing field `startSecs` at line 1 column 58"},
      {R"({"startSecs":1,"startSecs":1,"endSecs":2,"text":"hi","speakerLabel":"x"})",
       "duplicate field `startSecs` at line 1 column 27"},
      {R"({"startSecs":"1","endSecs":2,"text":"hi","speakerLabel":"x"})",
       "invalid type: string \"1\", expected f64 at line 1 column 16"},
      {R"({"startSecs":1,"endSecs":2,"text":"hi","speakerLabel":"x","speakerId":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 73"},
      {R"({"startSecs":1,"endSecs":2,"text":"hi","speakerLabel":"x","speakerId":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 89"},
      {"\"x\"", "invalid type: string \"x\", expected struct TranscriptSegment at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected struct TranscriptSegment at line 1 column 4"},
      // A malformed value is a syntax error where it breaks, not a value of the wrong type.
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"[1,}", "expected value at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"startSecs":tru,"endSecs":2,"text":"hi","speakerLabel":"x"})", "expected ident at line 1 column 17"},
      {R"({"startSecs":1,"endSecs":2,"text":[1,},"speakerLabel":"x"})", "expected value at line 1 column 38"},
      {R"({"startSecs":1,"endSecs":2,"text":"hi","speakerLabel":"x","speakerId":nul})",
       "expected ident at line 1 column 74"},
  };
  for (const auto& c : cases) {
    auto r = read_transcript_segment(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  // One bad element fails the whole list.
  EXPECT_FALSE(read_transcript_segments(R"([[0,1,"a","b",null],[0,1,"a"]])"));
}
