// Library records: the compact and indented forms, segment values and the segment reader.
#include "records/library.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>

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
  d.audio_available = true;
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
            R"("audioAvailable":false,"transcript":null,"translations":[],"recap":null,"actionItems":[],"status":"captured","errorMsg":null,)"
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

namespace {

// Segments of every shape the writer meets: escapes, control characters, multi-byte and
// broken UTF-8, empty fields, numbers with fractions and exponents, every speaker id form.
std::vector<TranscriptSegment> assorted_segments(std::mt19937_64& rng, std::size_t count) {
  static const char* const pieces[] = {
      "plain words ", "\"", "\\", "/", "\n", "\t", "\b", "\f", "\r", "\x01", "\x1f", "\x7f",
      "caf\xC3\xA9", "\xE2\x80\x94", "\xF0\x9F\x8E\x89", "\xFF", "\x80", "\xC3", "\xED\xA0\x80", "",
      "eight by eight bytes of text",
  };
  const double numbers[] = {0.0, -0.0, 1.0, 1.5, 0.1, 19998.0, 19999.9, 1e15, 1e16, 1.5e17, 0.0001, 0.00001, 1e-6,
                            1.5e-7, 123.456, 1.7976931348623157e308, 5e-324, 0.30000000000000004, 2.5e-300};
  const std::optional<int64_t> ids[] = {std::nullopt, 0, 7, -1, std::numeric_limits<int64_t>::max(),
                                        std::numeric_limits<int64_t>::min()};
  auto text = [&] {
    std::string s;
    for (auto n = rng() % 5; n > 0; --n) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  auto number = [&] {
    if (rng() % 3) return numbers[rng() % std::size(numbers)];
    // Any finite double, from its bits.
    for (;;) {
      uint64_t bits = rng();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      if (std::isfinite(d)) return d;
    }
  };
  std::vector<TranscriptSegment> out;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back({number(), number(), text(), text(), ids[rng() % std::size(ids)]});
  return out;
}

// What the detail's answer holds for a stored list when it is read and written again (a
// list that does not read is an empty one).
std::string read_and_written(std::string_view stored) {
  return serialize_transcript_segments(read_transcript_segments(stored).value_or(std::vector<TranscriptSegment>{}));
}

}  // namespace

// A list the writer wrote is known as such, and so is every text that the check accepts
// after a random change to one: each reads and writes back to exactly its own bytes (the
// condition for sending it as it is stored).
TEST(RecordsLibrary, WrittenSegmentListsAreKnownAndReadBackToTheirOwnBytes) {
  std::mt19937_64 rng(47);
  const char alphabet[] = "0123456789.-+eE\"\\/ ,:[]{}nulbtfr\x01\x7f\x80\xC3\xA9";
  int accepted_changes = 0;
  for (int round = 0; round < 200; ++round) {
    const std::string written = serialize_transcript_segments(assorted_segments(rng, 1 + rng() % 4));
    ASSERT_TRUE(is_written_segment_list(written)) << written;
    ASSERT_EQ(read_and_written(written), written);
    for (int change = 0; change < 50; ++change) {
      std::string text = written;
      const std::size_t at = rng() % text.size();
      const char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1);
      }
      if (!is_written_segment_list(text)) continue;
      ++accepted_changes;
      ASSERT_EQ(read_and_written(text), text) << "accepted after a change: " << text;
    }
  }
  // The changes reach the check's every part, not only its refusals.
  EXPECT_GT(accepted_changes, 500);
}

// A time is taken as written exactly when reading and writing it again gives its own text:
// numbers of every length and layout, the writer's forms and others.
TEST(RecordsLibrary, AStoredTimeIsTakenAsWrittenExactlyWhenItWritesBackToItself) {
  std::mt19937_64 rng(1047);
  auto digits = [&](std::size_t n, bool lead) {
    std::string d;
    for (std::size_t i = 0; i < n; ++i) d += static_cast<char>('0' + (i == 0 && lead ? 1 + rng() % 9 : rng() % 10));
    return d;
  };
  int taken = 0;  // of the texts made digit by digit
  for (int round = 0; round < 20000; ++round) {
    std::string number;
    if (round % 4 == 0) {
      uint64_t bits = rng();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      if (round % 8 == 0) d = static_cast<double>(rng() % 100000) / static_cast<double>(1 + rng() % 1000);
      number = format_f64(d);
    } else {
      if (rng() % 3 == 0) number += '-';
      number += rng() % 3 == 0 ? std::string("0") : digits(1 + rng() % 17, rng() % 8 != 0);
      number += '.';
      number += rng() % 4 == 0 ? std::string(rng() % 6, '0') : "";
      number += digits(1 + rng() % 17, false);
      if (rng() % 10 == 0) number += "e" + std::to_string(static_cast<int>(rng() % 40) - 20);
    }
    const std::string list =
        R"([{"startSecs":)" + number + R"(,"endSecs":1.0,"text":"a","speakerLabel":"b","speakerId":null}])";
    const bool writes_back = read_and_written(list) == list;
    ASSERT_EQ(is_written_segment_list(list), writes_back) << number;
    if (round % 4 != 0) taken += writes_back;
  }
  // Many of the texts made digit by digit are the writer's own.
  EXPECT_GT(taken, 3000);
}

// Lists as older versions, sync and hand edits stored them: each reads, but not to its own
// bytes, so the check refuses it and it is read and written again.
TEST(RecordsLibrary, OtherFormsOfASegmentListAreNotTakenForWrittenOnes) {
  const std::string seg = R"({"startSecs":0.5,"endSecs":1.0,"text":"hi","speakerLabel":"You","speakerId":null})";
  ASSERT_TRUE(is_written_segment_list("[" + seg + "]"));
  ASSERT_TRUE(is_written_segment_list("[]"));
  // The one-segment list with one of its members in another form.
  auto with = [&seg](std::string_view member, std::string_view other) {
    std::string s = seg;
    const std::size_t at = s.find(member);
    EXPECT_NE(at, std::string::npos) << member;
    return "[" + s.replace(at, member.size(), other) + "]";
  };
  const std::string start = R"("startSecs":0.5)", text = R"("text":"hi")", id = R"("speakerId":null)";
  const std::string cases[] = {
      " []", "[ ]", "[]\n", "[" + seg + " ]", "[" + seg + "," + seg + " ]",
      // keys sorted, as the sync payload writes them; one missing; one more
      R"([{"endSecs":1.0,"speakerId":null,"speakerLabel":"You","startSecs":0.5,"text":"hi"}])",
      R"([{"startSecs":0.5,"endSecs":1.0,"text":"hi","speakerLabel":"You"}])",
      R"([{"startSecs":0.5,"endSecs":1.0,"text":"hi","speakerLabel":"You","speakerId":null,"x":1}])",
      R"([[0.5,1.0,"hi","You",null]])",
      // numbers the writer would write otherwise
      with(start, R"("startSecs":0)"), with(start, R"("startSecs":1)"), with(start, R"("startSecs":0.50)"),
      with(start, R"("startSecs":5e-1)"), with(start, R"("startSecs":1e1)"), with(start, R"("startSecs":1E16)"),
      with(start, R"("startSecs":1e+16)"), with(start, R"("startSecs":0.000001)"),
      with(start, R"("startSecs":10000000000000000.0)"), with(start, R"("startSecs":-0)"),
      with(start, R"("startSecs":0.30000000000000005)"), with(id, R"("speakerId":-0)"),
      // escapes the writer does not make
      with(text, R"("text":"a\/b")"), with(text, R"("text":"caf\u00e9")"), with(text, R"("text":"\u001F")"),
      with(text, R"("text":"\u000a")"), with(text, R"("text":"\u0022")"), with(text, R"("text":"\ud83c\udf89")"),
  };
  for (const auto& t : cases) {
    ASSERT_TRUE(read_transcript_segments(t)) << t;
    EXPECT_FALSE(is_written_segment_list(t)) << t;
    EXPECT_NE(read_and_written(t), t) << t;
  }
  // Texts that do not read at all (a number that was not finite is stored as null).
  const std::string unread[] = {
      with(start, R"("startSecs":null)"), with(text, "\"text\":\"\xFF\""), with(text, "\"text\":\"a\x01\""),
      with(id, R"("speakerId":01)"), with(id, R"("speakerId":+1)"), with(id, R"("speakerId":1.0)"),
      "[" + seg, "[" + seg + ",]", "",
  };
  for (const auto& t : unread) {
    EXPECT_FALSE(read_transcript_segments(t)) << t;
    EXPECT_FALSE(is_written_segment_list(t)) << t;
  }
}

// The detail's answer is the same whether a transcript's list is kept as stored text or read.
TEST(RecordsLibrary, ADetailWritesAKeptSegmentTextAsItsReadSegmentsWouldBe) {
  MeetingDetail read = sample_detail();
  MeetingDetail kept = read;
  kept.transcript->segments_json = serialize_transcript_segments(kept.transcript->segments);
  kept.transcript->segments.clear();
  EXPECT_EQ(meeting_detail_response(kept), meeting_detail_response(read));
  EXPECT_EQ(serialize_meeting_detail_pretty(kept), serialize_meeting_detail_pretty(read));
}
