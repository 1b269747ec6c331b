// The library records' writers (compact, indented, segment values) and the segment reader.
#include "records/library.hpp"

#include "records/detail/text_reader.hpp"

#include <cmath>

namespace tw::records {

std::string_view to_string(ActionItemStatus s) { return s == ActionItemStatus::Done ? "done" : "open"; }

ActionItemStatus action_item_status_from_column(std::string_view text) {
  return text == "done" ? ActionItemStatus::Done : ActionItemStatus::Open;
}

void write_json(JsonWriter& w, ActionItemStatus v) { w.value(to_string(v)); }

void write_json(JsonWriter& w, const TranscriptSegment& v) {
  w.begin_object();
  write_member(w, "startSecs", v.start_secs);
  write_member(w, "endSecs", v.end_secs);
  write_member(w, "text", v.text);
  write_member(w, "speakerLabel", v.speaker_label);
  write_member(w, "speakerId", v.speaker_id);
  w.end_object();
}

void write_json(JsonWriter& w, const Transcript& v) {
  w.begin_object();
  write_member(w, "id", v.id);
  write_member(w, "uuid", v.uuid);
  write_member(w, "language", v.language);
  write_member(w, "isTranslation", v.is_translation);
  write_member(w, "content", v.content);
  write_member(w, "segments", v.segments);
  write_member(w, "source", v.source);
  write_member(w, "isPolished", v.is_polished);
  write_member(w, "isDiarizationRepaired", v.is_diarization_repaired);
  w.end_object();
}

void write_json(JsonWriter& w, const Recap& v) {
  w.begin_object();
  write_member(w, "id", v.id);
  write_member(w, "uuid", v.uuid);
  write_member(w, "language", v.language);
  write_member(w, "summary", v.summary);
  write_member(w, "keyPoints", v.key_points);
  write_member(w, "actionItems", v.action_items);
  write_member(w, "decisions", v.decisions);
  write_member(w, "source", v.source);
  write_member(w, "persona", v.persona);
  write_member(w, "personaInsights", v.persona_insights);
  write_member(w, "openQuestions", v.open_questions);
  w.end_object();
}

void write_json(JsonWriter& w, const ActionItem& v) {
  w.begin_object();
  write_member(w, "id", v.id);
  write_member(w, "uuid", v.uuid);
  write_member(w, "meetingId", v.meeting_id);
  write_member(w, "text", v.text);
  write_member(w, "owner", v.owner);
  write_member(w, "dueDate", v.due_date);
  write_member(w, "status", v.status);
  write_member(w, "createdAt", v.created_at);
  write_member(w, "updatedAt", v.updated_at);
  // The one optional that is left out rather than written as null.
  if (v.meeting_title) write_member(w, "meetingTitle", *v.meeting_title);
  w.end_object();
}

void write_json(JsonWriter& w, const MeetingSummary& v) {
  w.begin_object();
  write_member(w, "id", v.id);
  write_member(w, "uuid", v.uuid);
  write_member(w, "title", v.title);
  write_member(w, "startedAt", v.started_at);
  write_member(w, "durationSecs", v.duration_secs);
  write_member(w, "hasTranscript", v.has_transcript);
  write_member(w, "hasRecap", v.has_recap);
  write_member(w, "status", v.status);
  write_member(w, "errorMsg", v.error_msg);
  write_member(w, "summaryPreview", v.summary_preview);
  write_member(w, "actionItemCount", v.action_item_count);
  write_member(w, "isFavorite", v.is_favorite);
  write_member(w, "qualityTier", v.quality_tier);
  w.end_object();
}

void write_json(JsonWriter& w, const MeetingDetail& v) {
  w.begin_object();
  write_member(w, "id", v.id);
  write_member(w, "uuid", v.uuid);
  write_member(w, "title", v.title);
  write_member(w, "startedAt", v.started_at);
  write_member(w, "endedAt", v.ended_at);
  write_member(w, "durationSecs", v.duration_secs);
  write_member(w, "audioPath", v.audio_path);
  write_member(w, "transcript", v.transcript);
  write_member(w, "translations", v.translations);
  write_member(w, "recap", v.recap);
  write_member(w, "actionItems", v.action_items);
  write_member(w, "status", v.status);
  write_member(w, "errorMsg", v.error_msg);
  write_member(w, "isFavorite", v.is_favorite);
  write_member(w, "processingTimeSecs", v.processing_time_secs);
  write_member(w, "notes", v.notes);
  write_member(w, "description", v.description);
  write_member(w, "updatedAt", v.updated_at);
  write_member(w, "qualityScore", v.quality_score);
  write_member(w, "qualityTier", v.quality_tier);
  write_member(w, "detectedLanguage", v.detected_language);
  w.end_object();
}

void write_json(JsonWriter& w, const Speaker& v) {
  w.begin_object();
  write_member(w, "id", v.id);
  write_member(w, "uuid", v.uuid);
  write_member(w, "name", v.name);
  write_member(w, "createdAt", v.created_at);
  write_member(w, "hasVoiceprint", v.has_voiceprint);
  w.end_object();
}

void write_json(JsonWriter& w, const DashboardStats& v) {
  w.begin_object();
  write_member(w, "meetingCount", v.meeting_count);
  write_member(w, "totalDurationSecs", v.total_duration_secs);
  write_member(w, "actionItemCount", v.action_item_count);
  write_member(w, "pendingActionItems", v.pending_action_items);
  w.end_object();
}

void write_json(JsonWriter& w, const DailyDashboard& v) {
  w.begin_object();
  write_member(w, "date", v.date);
  write_member(w, "meetings", v.meetings);
  write_member(w, "actionItems", v.action_items);
  write_member(w, "stats", v.stats);
  write_member(w, "dailyNote", v.daily_note);
  w.end_object();
}

std::string serialize_transcript_segment(const TranscriptSegment& v) { return to_json_string(v); }
std::string serialize_transcript(const Transcript& v) { return to_json_string(v); }
std::string serialize_recap(const Recap& v) { return to_json_string(v); }
std::string serialize_action_item(const ActionItem& v) { return to_json_string(v); }
std::string serialize_meeting_summary(const MeetingSummary& v) { return to_json_string(v); }
std::string serialize_speaker(const Speaker& v) { return to_json_string(v); }
std::string serialize_dashboard_stats(const DashboardStats& v) { return to_json_string(v); }
std::string serialize_transcript_segments(const std::vector<TranscriptSegment>& v) { return to_json_string(v); }

namespace {

// A close guess of a detail's JSON length, to write it into one buffer: a long meeting's
// answer is megabytes, and a text grown by doubling copies itself a dozen times on the way.
std::size_t detail_size_guess(const MeetingDetail& v) {
  auto transcript = [](const Transcript& t) {
    std::size_t n = 512 + t.content.size();
    for (const auto& s : t.segments) n += 112 + s.text.size() + s.speaker_label.size();
    return n;
  };
  std::size_t n = 8192;
  if (v.transcript) n += transcript(*v.transcript);
  for (const auto& t : v.translations) n += transcript(t);
  return n + n / 16;  // escapes
}

}  // namespace

std::string meeting_detail_response(MeetingDetail v) {
  JsonWriter w(JsonStyle::Compact);
  w.reserve(detail_size_guess(v));
  write_json(w, v);
  return w.take();
}
std::string daily_dashboard_response(DailyDashboard v) { return to_json_string(v); }
std::string speaker_response(Speaker v) { return to_json_string(v); }
std::string action_item_response(ActionItem v) { return to_json_string(v); }

std::string serialize_meeting_detail_pretty(const MeetingDetail& v) { return to_json_pretty(v); }

nlohmann::json transcript_segment_to_value(const TranscriptSegment& v) {
  auto number = [](double d) { return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr); };
  nlohmann::json o = nlohmann::json::object();
  o["startSecs"] = number(v.start_secs);
  o["endSecs"] = number(v.end_secs);
  o["text"] = v.text;
  o["speakerLabel"] = v.speaker_label;
  o["speakerId"] = v.speaker_id ? nlohmann::json(*v.speaker_id) : nlohmann::json(nullptr);
  return o;
}

nlohmann::json transcript_segments_to_value(const std::vector<TranscriptSegment>& v) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& s : v) a.push_back(transcript_segment_to_value(s));
  return a;
}

namespace {

using detail::TextReader;

constexpr std::string_view kSegmentFields[] = {"startSecs", "endSecs", "text", "speakerLabel", "speakerId"};

// The value of field `field` (in kSegmentFields order), object and array form alike.
std::expected<void, JsonError> read_segment_field(TextReader& r, TranscriptSegment& seg, int field) {
  auto take = [](auto v, auto& into) -> std::expected<void, JsonError> {
    if (!v) return std::unexpected(v.error());
    into = std::move(*v);
    return {};
  };
  switch (field) {
    case 0: return take(r.read_f64_value(), seg.start_secs);
    case 1: return take(r.read_f64_value(), seg.end_secs);
    case 2: return take(r.read_string_value(), seg.text);
    case 3: return take(r.read_string_value(), seg.speaker_label);
    default: return take(r.read_optional_i64_value(), seg.speaker_id);
  }
}

// One segment starting at the current position (after white space).
std::expected<TranscriptSegment, JsonError> read_segment(TextReader& r) {
  TranscriptSegment seg;
  int c = r.peek_nonws();
  if (c == '{') {
    r.advance();
    bool seen[5] = {};
    int k = r.peek_nonws();
    if (k == '}') {
      r.advance();
    } else {
      for (;;) {
        auto key = r.read_member_key();
        if (!key) return std::unexpected(key.error());
        int field = -1;
        for (int i = 0; i < 5; ++i) {
          if (*key == kSegmentFields[i]) field = i;
        }
        if (field < 0) {
          auto skipped = r.skip_value(1);
          if (!skipped) return std::unexpected(skipped.error());
        } else {
          if (seen[field]) return std::unexpected(r.error(json_errors::duplicate_field(kSegmentFields[field]).text));
          seen[field] = true;
          if (auto read = read_segment_field(r, seg, field); !read) return std::unexpected(read.error());
        }
        auto more = r.next_member('}');
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
      }
    }
    for (int i = 0; i < 4; ++i) {
      if (!seen[i]) return std::unexpected(r.error(json_errors::missing_field(kSegmentFields[i]).text));
    }
    return seg;
  }
  if (c == '[') {
    r.advance();
    std::size_t n = 0;
    for (; n < 5; ++n) {
      int e = r.peek_nonws();
      if (n > 0) {
        if (e == ',') {
          r.advance();
          e = r.peek_nonws();
        } else if (e == ']') {
          break;
        } else if (e == -1) {
          return std::unexpected(r.error("EOF while parsing a list"));
        } else {
          r.advance();
          return std::unexpected(r.error("expected `,` or `]`"));
        }
      } else if (e == ']') {
        break;
      }
      if (auto read = read_segment_field(r, seg, static_cast<int>(n)); !read) return std::unexpected(read.error());
    }
    int close = r.peek_nonws();
    if (close == ']' ) {
      r.advance();
      if (n < 5) {
        return std::unexpected(
            r.error(json_errors::invalid_length(n, "struct TranscriptSegment with 5 elements").text));
      }
      return seg;
    }
    if (close == -1) return std::unexpected(r.error("EOF while parsing a list"));
    r.advance();
    return std::unexpected(r.error("trailing characters"));
  }
  if (c == -1) return std::unexpected(r.error("EOF while parsing a value"));
  auto d = r.describe_and_skip();
  if (!d) return std::unexpected(d.error());
  return std::unexpected(r.error(json_errors::invalid_type(*d, "struct TranscriptSegment").text));
}

}  // namespace

std::expected<TranscriptSegment, JsonError> read_transcript_segment(std::string_view json) {
  TextReader r(json);
  auto seg = read_segment(r);
  if (!seg) return seg;
  auto end = r.expect_end();
  if (!end) return std::unexpected(end.error());
  return seg;
}

std::expected<std::vector<TranscriptSegment>, JsonError> read_transcript_segments(std::string_view json) {
  TextReader r(json);
  int c = r.peek_nonws();
  if (c == -1) return std::unexpected(r.error("EOF while parsing a value"));
  if (c != '[') {
    auto d = r.describe_and_skip();
    if (!d) return std::unexpected(d.error());
    return std::unexpected(r.error(json_errors::invalid_type(*d, "a sequence").text));
  }
  r.advance();
  std::vector<TranscriptSegment> out;
  // A rough guess that keeps large lists from reallocating many times.
  out.reserve(json.size() / 96 + 1);
  if (r.peek_nonws() == ']') {
    r.advance();
  } else {
    for (;;) {
      auto seg = read_segment(r);
      if (!seg) return std::unexpected(seg.error());
      out.push_back(std::move(*seg));
      int sep = r.peek_nonws();
      if (sep == ',') {
        r.advance();
        continue;
      }
      if (sep == ']') {
        r.advance();
        break;
      }
      if (sep == -1) return std::unexpected(r.error("EOF while parsing a list"));
      r.advance();
      return std::unexpected(r.error("expected `,` or `]`"));
    }
  }
  auto end = r.expect_end();
  if (!end) return std::unexpected(end.error());
  return out;
}

template <>
std::expected<TranscriptSegment, JsonError> from_json<TranscriptSegment>(std::string_view text) {
  return read_transcript_segment(text);
}

template <>
std::expected<std::vector<TranscriptSegment>, JsonError> from_json<std::vector<TranscriptSegment>>(
    std::string_view text) {
  return read_transcript_segments(text);
}

}  // namespace tw::records
