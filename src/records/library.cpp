// The library records' writers (compact, indented, segment values), the segment reader and
// the check that knows a segment list in the writer's own form.
#include "records/library.hpp"

#include "records/detail/json_forms.hpp"
#include "records/detail/text_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

namespace tw::records {

std::string_view to_string(ActionItemStatus s) { return s == ActionItemStatus::Done ? "done" : "open"; }

ActionItemStatus action_item_status_from_column(std::string_view text) {
  return text == "done" ? ActionItemStatus::Done : ActionItemStatus::Open;
}

std::string_view to_string(ActionItemOrigin o) { return o == ActionItemOrigin::Recap ? "recap" : "user"; }

ActionItemOrigin action_item_origin_from_column(std::string_view text) {
  return text == "recap" ? ActionItemOrigin::Recap : ActionItemOrigin::User;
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
  if (v.segments_json.empty()) {
    write_member(w, "segments", v.segments);
  } else if (w.style() == JsonStyle::Compact) {
    w.key("segments");
    w.raw(v.segments_json);
  } else {
    write_member(w, "segments", read_transcript_segments(v.segments_json).value_or(std::vector<TranscriptSegment>{}));
  }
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
  if (v.match) {
    w.key("match");
    w.begin_object();
    write_member(w, "field", v.match->field);
    write_member(w, "excerpt", v.match->excerpt);
    w.end_object();
  }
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
  write_member(w, "audioAvailable", v.audio_available);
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
    return n + t.segments_json.size();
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

// The check behind is_written_segment_list: a walk over the text that accepts exactly the
// writer's bytes. Plain text is passed eight bytes at a time, as the writer copies it.
class WrittenListCheck {
 public:
  explicit WrittenListCheck(std::string_view text,
                            const std::function<void(const WrittenSegment&)>* visit = nullptr)
      : text_(text), visit_(visit) {}

  bool list() {
    if (!literal("[")) return false;
    if (literal("]")) return at_end();
    for (;;) {
      if (!segment()) return false;
      if (literal("]")) return at_end();
      if (!literal(",")) return false;
    }
  }

 private:
  bool segment() {
    if (!literal("{\"startSecs\":")) return false;
    const std::size_t start_at = pos_;
    if (!f64()) return false;
    const std::size_t start_end = pos_;
    if (!literal(",\"endSecs\":") || !f64() || !literal(",\"text\":")) return false;
    const std::size_t text_at = pos_;
    if (!string()) return false;
    const std::size_t text_end = pos_;
    if (!literal(",\"speakerLabel\":")) return false;
    const std::size_t label_at = pos_;
    if (!string()) return false;
    const std::size_t label_end = pos_;
    if (!literal(",\"speakerId\":") || !(literal("null") || i64()) || !literal("}")) return false;
    // The strings' contents, without their quotes.
    if (visit_)
      (*visit_)(WrittenSegment{text_.substr(start_at, start_end - start_at),
                               text_.substr(text_at + 1, text_end - text_at - 2),
                               text_.substr(label_at + 1, label_end - label_at - 2)});
    return true;
  }

  bool at_end() const { return pos_ == text_.size(); }

  // A fixed text of the layout (its length known here, so the comparison is a few loads).
  template <std::size_t N>
  bool literal(const char (&s)[N]) {
    constexpr std::size_t n = N - 1;
    if (text_.size() - pos_ < n || std::memcmp(text_.data() + pos_, s, n) != 0) return false;
    pos_ += n;
    return true;
  }

  // The characters a number can be made of; what they make is checked by writing it again.
  std::string_view number_token() {
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (!((c >= '0' && c <= '9') || c == '-' || c == '.' || c == 'e' || c == 'E' || c == '+')) break;
      ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }

  bool f64() {
    const std::string_view token = number_token();
    if (is_short_fixed_form(token)) return true;
    if (token.empty() || token.size() >= detail::kFloatFormBytes) return false;
    double v = 0;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
    if (r.ec != std::errc() || r.ptr != token.data() + token.size()) return false;
    char form[detail::kFloatFormBytes];
    const char* end = detail::write_f64(form, v);
    return std::string_view(form, static_cast<std::size_t>(end - form)) == token;
  }

  // Whether `t` is laid out as the writer lays out a number of at most 15 significant digits
  // without an exponent (from 0.00001 to below 10^16: no leading zero, no trailing zero of
  // the fraction but ".0"). Such a text is the shortest form of the double it reads as:
  // decimals of 15 digits lie farther apart than neighbouring doubles, so no other text of
  // as few digits reads as the same double. Most of a transcript's times are of this kind;
  // the others are written again and compared.
  static bool is_short_fixed_form(std::string_view t) {
    auto digit = [&t](std::size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
    std::size_t i = t.starts_with('-') ? 1 : 0;
    const std::size_t int_start = i;
    while (digit(i)) ++i;
    const std::size_t int_len = i - int_start;
    if (int_len == 0 || int_len > 16 || (int_len > 1 && t[int_start] == '0')) return false;
    if (i >= t.size() || t[i] != '.') return false;
    const std::size_t frac_start = ++i;
    while (digit(i)) ++i;
    const std::size_t frac_len = i - frac_start;
    if (i != t.size() || frac_len == 0) return false;
    const bool int_zero = t[int_start] == '0';
    if (frac_len == 1 && t[frac_start] == '0') {
      if (int_zero) return true;  // 0.0 and -0.0
      std::size_t significant = int_len;
      while (t[int_start + significant - 1] == '0') --significant;
      return significant <= 15;
    }
    if (t.back() == '0') return false;
    if (!int_zero) return int_len + frac_len <= 15;
    std::size_t zeros = 0;
    while (t[frac_start + zeros] == '0') ++zeros;
    return zeros <= 4 && frac_len - zeros <= 15;
  }

  bool i64() {
    const std::string_view token = number_token();
    int64_t v = 0;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
    if (token.empty() || r.ec != std::errc() || r.ptr != token.data() + token.size()) return false;
    char form[24];
    const char* end = std::to_chars(form, form + sizeof form, v).ptr;
    return std::string_view(form, static_cast<std::size_t>(end - form)) == token;
  }

  bool string() {
    if (!literal("\"")) return false;
    const std::size_t n = text_.size();
    for (;;) {
      while (pos_ + 8 <= n) {
        uint64_t v;
        std::memcpy(&v, text_.data() + pos_, 8);
        if (detail::any_to_escape(v)) break;
        pos_ += 8;
      }
      if (pos_ >= n) return false;
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t len = detail::utf8_sequence_length(text_, pos_);
        if (len == 0) return false;
        pos_ += len;
      } else if (c == '\\') {
        if (!escape()) return false;
      } else {
        ++pos_;
      }
    }
  }

  // The escapes the writer makes: \" \\ \b \t \n \f \r, and \u00xx (lower-case digits)
  // for the other control characters.
  bool escape() {
    if (pos_ + 1 >= text_.size()) return false;
    switch (text_[pos_ + 1]) {
      case '"':
      case '\\':
      case 'b':
      case 't':
      case 'n':
      case 'f':
      case 'r': pos_ += 2; return true;
      case 'u': break;
      default: return false;
    }
    if (text_.compare(pos_, 4, "\\u00") != 0 || pos_ + 6 > text_.size()) return false;
    auto hex = [](char h) { return (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : -1; };
    const int hi = hex(text_[pos_ + 4]);
    const int lo = hex(text_[pos_ + 5]);
    if (hi < 0 || lo < 0) return false;
    const int c = hi * 16 + lo;
    if (c >= 0x20 || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return false;
    pos_ += 6;
    return true;
  }

  std::string_view text_;
  const std::function<void(const WrittenSegment&)>* visit_;
  std::size_t pos_ = 0;
};

}  // namespace

bool is_written_segment_list(std::string_view json) { return WrittenListCheck(json).list(); }

bool visit_written_segment_list(std::string_view json, const std::function<void(const WrittenSegment&)>& each) {
  return WrittenListCheck(json, &each).list();
}

void append_written_string(std::string& out, std::string_view contents) {
  std::size_t pos = 0;
  while (pos < contents.size()) {
    const void* found = std::memchr(contents.data() + pos, '\\', contents.size() - pos);
    const std::size_t slash = found ? static_cast<std::size_t>(static_cast<const char*>(found) - contents.data())
                                    : contents.size();
    out.append(contents.data() + pos, slash - pos);
    if (slash + 1 >= contents.size()) break;
    const char e = contents[slash + 1];
    pos = slash + 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case 'u': {
        // Only the four-digit form of a control character (00xx).
        auto hex = [](char h) { return h <= '9' ? h - '0' : h - 'a' + 10; };
        if (slash + 6 <= contents.size())
          out += static_cast<char>(hex(contents[slash + 4]) * 16 + hex(contents[slash + 5]));
        pos = slash + 6;
        break;
      }
      default: out += e;  // \" and \\.
    }
  }
}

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
