// The library records: meetings, transcripts and their segments, recaps, action items,
// speakers and the daily dashboard, with their compact and indented JSON forms.
#pragma once

#include "records/json.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::records {

struct TranscriptSegment {
  double start_secs = 0.0;
  double end_secs = 0.0;
  std::string text;
  std::string speaker_label;
  std::optional<int64_t> speaker_id;

  bool operator==(const TranscriptSegment&) const = default;
};

struct Transcript {
  int64_t id = 0;
  std::string uuid;
  std::string language;
  bool is_translation = false;
  std::string content;
  std::vector<TranscriptSegment> segments;
  std::string source;
  bool is_polished = false;
  bool is_diarization_repaired = false;
  // The segment list as JSON text in the compact writer's own form, when a read kept the
  // stored text rather than reading it into `segments` (which is then empty); "" otherwise.
  std::string segments_json;

  bool operator==(const Transcript&) const = default;
};

// The program's own words that a transcript misses a part of its recording (a chunk the
// recogniser could not transcribe): the start of the meeting's message, which the spans
// follow ("…: 14:00–18:00."), and the start of the notice written into the transcript over
// the part ("⚠️ [Transcription missing 14:00–18:00 — chunk 4 could not be transcribed: …]").
inline constexpr std::string_view kMissingPartMessage = "Part of the recording is missing from the transcript: ";
inline constexpr std::string_view kMissingPartNotice = "\u26A0\uFE0F [Transcription missing ";

struct Recap {
  int64_t id = 0;
  std::string uuid;
  std::string language;
  std::optional<std::string> summary;
  std::vector<std::string> key_points;
  std::vector<std::string> action_items;
  std::vector<std::string> decisions;
  std::string source;
  std::optional<std::string> persona;
  // The persona block, itself JSON text; written as one JSON string.
  std::optional<std::string> persona_insights;
  std::vector<std::string> open_questions;

  bool operator==(const Recap&) const = default;
};

enum class ActionItemStatus : uint8_t { Open, Done };

// "open" / "done".
std::string_view to_string(ActionItemStatus s);
// The stored `status` column: exactly "done" is Done, every other text Open.
ActionItemStatus action_item_status_from_column(std::string_view text);

// Who shaped an item last: Recap while it is as a recap made it, User once the user added,
// edited or ticked it (here or on another device). A new recap replaces only Recap items.
enum class ActionItemOrigin : uint8_t { User, Recap };

// "user" / "recap".
std::string_view to_string(ActionItemOrigin o);
// The stored `origin` column: exactly "recap" is Recap, every other text User.
ActionItemOrigin action_item_origin_from_column(std::string_view text);

struct ActionItem {
  int64_t id = 0;
  std::string uuid;
  int64_t meeting_id = 0;
  std::string text;
  std::optional<std::string> owner;
  std::optional<std::string> due_date;
  ActionItemStatus status = ActionItemStatus::Open;
  std::string created_at;
  std::string updated_at;
  ActionItemOrigin origin = ActionItemOrigin::User;
  // Filled only in the list of all action items; the key is left out when absent.
  std::optional<std::string> meeting_title;

  bool operator==(const ActionItem&) const = default;
};

// Where a search found its query in a meeting other than its title (the title shows the
// match itself): the part's name and a short excerpt of the text around the first match.
struct SearchMatch {
  std::string field;  // "notes", "actionItem" or "transcript"
  std::string excerpt;

  bool operator==(const SearchMatch&) const = default;
};

struct MeetingSummary {
  int64_t id = 0;
  std::string uuid;
  std::string title;
  std::string started_at;
  double duration_secs = 0.0;
  bool has_transcript = false;
  bool has_recap = false;
  std::string status;
  std::optional<std::string> error_msg;
  std::optional<std::string> summary_preview;
  uint32_t action_item_count = 0;
  bool is_favorite = false;
  std::optional<std::string> quality_tier;
  // Set by the search only (and written only when set).
  std::optional<SearchMatch> match;

  bool operator==(const MeetingSummary&) const = default;
};

struct MeetingDetail {
  int64_t id = 0;
  std::string uuid;
  std::string title;
  std::string started_at;
  std::string ended_at;       // "" when none is stored
  double duration_secs = 0.0;  // 0 when none is stored
  std::string audio_path;      // "" when none
  // Whether the recording is on disk (recording_files::audio_on_disk) as the meeting was
  // read: a run can transcribe it again. False without an audio path.
  bool audio_available = false;
  std::optional<Transcript> transcript;
  std::vector<Transcript> translations;
  std::optional<Recap> recap;
  std::vector<ActionItem> action_items;  // without meeting_title
  std::string status;
  std::optional<std::string> error_msg;
  bool is_favorite = false;
  std::optional<double> processing_time_secs;
  std::optional<std::string> notes;
  std::optional<std::string> description;
  std::optional<std::string> updated_at;
  std::optional<double> quality_score;
  std::optional<std::string> quality_tier;
  std::optional<std::string> detected_language;

  bool operator==(const MeetingDetail&) const = default;
};

struct Speaker {
  int64_t id = 0;
  std::string uuid;
  std::string name;
  std::string created_at;
  bool has_voiceprint = false;

  bool operator==(const Speaker&) const = default;
};

struct DashboardStats {
  uint32_t meeting_count = 0;
  double total_duration_secs = 0.0;
  uint32_t action_item_count = 0;
  uint32_t pending_action_items = 0;

  bool operator==(const DashboardStats&) const = default;
};

struct DailyDashboard {
  std::string date;
  std::vector<MeetingSummary> meetings;
  std::vector<ActionItem> action_items;  // without meeting_title
  DashboardStats stats;
  std::string daily_note;  // "" when there is none, never null

  bool operator==(const DailyDashboard&) const = default;
};

// Writers into a JsonWriter (compact or indented, as the writer was made).
void write_json(JsonWriter& w, const TranscriptSegment& v);
void write_json(JsonWriter& w, const Transcript& v);
void write_json(JsonWriter& w, const Recap& v);
void write_json(JsonWriter& w, ActionItemStatus v);
void write_json(JsonWriter& w, const ActionItem& v);
void write_json(JsonWriter& w, const MeetingSummary& v);
void write_json(JsonWriter& w, const MeetingDetail& v);
void write_json(JsonWriter& w, const Speaker& v);
void write_json(JsonWriter& w, const DashboardStats& v);
void write_json(JsonWriter& w, const DailyDashboard& v);

// Compact JSON objects.
std::string serialize_transcript_segment(const TranscriptSegment& v);
std::string serialize_transcript(const Transcript& v);
std::string serialize_recap(const Recap& v);
std::string serialize_action_item(const ActionItem& v);
std::string serialize_meeting_summary(const MeetingSummary& v);
std::string serialize_speaker(const Speaker& v);
std::string serialize_dashboard_stats(const DashboardStats& v);
// The stored `segments_json` column: a compact array of segment objects ("[]" when empty).
std::string serialize_transcript_segments(const std::vector<TranscriptSegment>& v);

// Command result bodies (the record is consumed).
std::string meeting_detail_response(MeetingDetail v);
std::string daily_dashboard_response(DailyDashboard v);
std::string speaker_response(Speaker v);
std::string action_item_response(ActionItem v);

// The JSON export file of one meeting: indented, no trailing line break.
std::string serialize_meeting_detail_pretty(const MeetingDetail& v);

// A segment as a JSON object value (keys then sort as "endSecs", "speakerId",
// "speakerLabel", "startSecs", "text"); a number that is not finite becomes null.
nlohmann::json transcript_segment_to_value(const TranscriptSegment& v);
nlohmann::json transcript_segments_to_value(const std::vector<TranscriptSegment>& v);

// Reads one segment from JSON text (an object with the four required keys and an optional
// "speakerId", or a five-element array); errors carry line and column.
std::expected<TranscriptSegment, JsonError> read_transcript_segment(std::string_view json);
// Whether `json` is a segment list exactly as the compact writer writes one: object
// segments with the five keys in order, no white space, only the escapes the writer makes,
// well-formed UTF-8, numbers in their shortest form. Reading such a text and writing it
// again gives the same bytes, so it can be sent as it is; any other text (an older
// version's, a list in array form, a number as "3") is to be read and written again.
bool is_written_segment_list(std::string_view json);
// One segment of a list in the compact writer's form, as parts of that text: its start as
// the number's text, its text and speaker label as their JSON strings' contents (escapes
// not yet read: append_written_string reads them).
struct WrittenSegment {
  std::string_view start_secs;
  std::string_view text;
  std::string_view speaker_label;
};
// Calls `each` for the segments of a list in the writer's form, in order, without reading
// them into records; tells whether the whole text is such a list (is_written_segment_list).
// When it is not, the segments before the fault have been visited.
bool visit_written_segment_list(std::string_view json, const std::function<void(const WrittenSegment&)>& each);
// Appends the characters of a JSON string's contents written in the writer's form.
void append_written_string(std::string& out, std::string_view contents);
// Reads a stored segment list: a JSON array whose every element reads as a segment.
std::expected<std::vector<TranscriptSegment>, JsonError> read_transcript_segments(std::string_view json);

template <>
std::expected<TranscriptSegment, JsonError> from_json<TranscriptSegment>(std::string_view text);
template <>
std::expected<std::vector<TranscriptSegment>, JsonError> from_json<std::vector<TranscriptSegment>>(
    std::string_view text);

}  // namespace tw::records
