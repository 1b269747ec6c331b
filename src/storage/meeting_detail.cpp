// The meeting reads: the list, the calendar's days with meetings, and the detail of one
// meeting with its transcripts, recaps and action items.
#include "storage/meetings.hpp"

#include "recording_files/recording_files.hpp"
#include "records/json.hpp"
#include "storage/action_items.hpp"
#include "storage/detail/meeting_rows.hpp"
#include "storage/detail/time.hpp"
#include "storage/detail/try.hpp"

#include <fmt/format.h>

#include <optional>

namespace tw::storage {
namespace {
using records::MeetingDetail;
using records::MeetingSummary;

StorageResult<std::vector<MeetingSummary>> read_meeting_summaries(Database& db, uint32_t limit, uint32_t offset) {
  auto conn = lock_connection(db);
  TW_LET(auto stmt, conn->prepare(fmt::format(
                        "SELECT {} FROM meetings m ORDER BY m.started_at DESC LIMIT ?1 OFFSET ?2",
                        detail::kSummaryColumns)));
  TW_TRY(stmt.bind_all(limit, offset));
  return detail::read_summaries(stmt);
}

StorageResult<std::vector<MeetingSummary>> read_favorite_summaries(Database& db, uint32_t limit, uint32_t offset) {
  auto conn = lock_connection(db);
  TW_LET(auto stmt, conn->prepare(fmt::format("SELECT {} FROM meetings m WHERE m.is_favorite = 1 "
                                              "ORDER BY m.started_at DESC, m.id DESC LIMIT ?1 OFFSET ?2",
                                              detail::kSummaryColumns)));
  TW_TRY(stmt.bind_all(limit, offset));
  return detail::read_summaries(stmt);
}

// A run outcome the store still refuses shows in place of the stored status.
StorageResult<std::vector<MeetingSummary>> with_kept_statuses(Database& db,
                                                              StorageResult<std::vector<MeetingSummary>> list) {
  if (list) apply_kept_status(db, *list);
  return list;
}

}  // namespace

StorageResult<std::vector<MeetingSummary>> list_meeting_summaries(Database& db, uint32_t limit, uint32_t offset) {
  return with_kept_statuses(db, read_meeting_summaries(db, limit, offset));
}

StorageResult<std::vector<MeetingSummary>> list_favorite_meeting_summaries(Database& db, uint32_t limit,
                                                                           uint32_t offset) {
  return with_kept_statuses(db, read_favorite_summaries(db, limit, offset));
}

StorageResult<std::vector<ResumableMeeting>> list_resumable_meetings(Database& db) {
  auto conn = lock_connection(db);
  // The failures a new run can get past, as the runs word them (lower case: the test
  // folds the stored text). Any other failure (unreadable audio, nothing heard) would
  // only fail again.
  TW_LET(auto stmt,
         conn->prepare(fmt::format(
             "SELECT {}, m.audio_path FROM meetings m "
             "WHERE m.audio_path IS NOT NULL AND m.audio_path <> '' "
             "AND NOT EXISTS (SELECT 1 FROM transcripts t WHERE t.meeting_id = m.id AND t.is_translation = 0 "
             "                AND t.source <> 'none') "
             "AND (m.status = 'captured' OR (m.status = 'failed' AND ("
             "     instr(lower(m.error_msg), ?1) > 0 OR instr(lower(m.error_msg), 'no whisper model found') > 0 "
             "     OR instr(lower(m.error_msg), 'whisper model file not found') > 0 "
             "     OR instr(lower(m.error_msg), 'transcription unavailable') > 0 "
             "     OR instr(lower(m.error_msg), 'whisper-cli not found') > 0 "
             "     OR instr(lower(m.error_msg), 'sidecar not found') > 0))) "
             "ORDER BY m.started_at DESC, m.id DESC",
             detail::kSummaryColumns)));
  std::string interrupted(kInterruptedMessage.substr(0, kInterruptedMessage.find(" (")));
  for (auto& c : interrupted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  TW_TRY(stmt.bind_all(interrupted));
  std::vector<ResumableMeeting> out;
  for (;;) {
    TW_LET(bool has_row, stmt.step());
    if (!has_row) break;
    TW_LET(auto summary, detail::read_summary_row(stmt));
    TW_LET(auto path, stmt.get_text(13));
    out.push_back({std::move(summary), std::move(path)});
  }
  return out;
}

StorageResult<std::vector<std::string>> list_meeting_dates(Database& db, std::string_view first,
                                                           std::string_view last) {
  auto conn = lock_connection(db);
  // The page asks in local calendar days, so the stored UTC start is moved to local time.
  // Only the starts that can fall on those days are read, through the start-time index;
  // the days of the range's wider edges that are not asked for are left out here, which
  // costs less than asking SQLite for each row's local date once more.
  const auto range = detail::local_days_start_range(first, last);
  TW_LET(auto stmt, range ? conn->prepare_cached("SELECT DISTINCT date(started_at, 'localtime') AS day FROM meetings "
                                                 "WHERE started_at >= ?1 AND started_at < ?2 ORDER BY day ASC")
                          : conn->prepare("SELECT DISTINCT date(started_at, 'localtime') AS day FROM meetings "
                                          "WHERE day >= ?1 AND day <= ?2 ORDER BY day ASC"));
  if (range) {
    TW_TRY(stmt.bind_all(range->from, range->to));
  } else {
    TW_TRY(stmt.bind_all(first, last));
  }
  std::vector<std::string> out;
  for (;;) {
    TW_LET(bool has_row, stmt.step());
    if (!has_row) break;
    if (range && stmt.is_null(0)) continue;  // a start SQLite cannot read has no date
    TW_LET(auto day, stmt.get_text(0));
    if (range && (day < first || day > last)) continue;
    out.push_back(std::move(day));
  }
  return out;
}

namespace {

// How a detail read hands over each transcript's stored segment list.
enum class Segments { kRead, kKeepWrittenText };

sql::Result<records::Transcript> read_transcript_row(const sql::Statement& s, Segments how) {
  records::Transcript t;
  TW_LET(t.id, s.get_int64(0));
  if (!s.is_null(1)) {
    TW_LET(t.uuid, s.get_text(1));
  }
  TW_LET(t.language, s.get_text(2));
  TW_LET(t.is_translation, s.get_flag32(3));
  TW_LET(t.content, s.get_text(4));
  // The stored segments are read where SQLite holds them (a long meeting's are megabytes).
  TW_LET(auto segments, s.get_opt_text_view(5));
  if (segments) {
    if (how == Segments::kKeepWrittenText && records::is_written_segment_list(*segments)) {
      t.segments_json = *segments;
    } else if (auto parsed = records::read_transcript_segments(*segments)) {
      t.segments = std::move(*parsed);
    }
  }
  if (s.is_null(6)) {
    t.source = "whisper-local";
  } else {
    TW_LET(t.source, s.get_text(6));
  }
  if (!s.is_null(7)) {
    TW_LET(t.is_polished, s.get_flag32(7));
  }
  if (!s.is_null(8)) {
    TW_LET(t.is_diarization_repaired, s.get_flag32(8));
  }
  return t;
}

// NULL, a non-text value or text that is not an array of strings: an empty list.
std::vector<std::string> read_text_array(const sql::Statement& s, int index) {
  if (s.column_type(index) != SQLITE_TEXT) return {};
  auto text = s.get_text(index);
  if (!text) return {};
  auto v = records::parse_json(*text);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

sql::Result<records::Recap> read_recap_row(const sql::Statement& s) {
  records::Recap r;
  TW_LET(r.id, s.get_int64(0));
  if (!s.is_null(1)) {
    TW_LET(r.uuid, s.get_text(1));
  }
  TW_LET(r.language, s.get_text(2));
  TW_LET(r.summary, s.get_opt_text(3));
  // The list columns must be text or NULL; only open_questions_json tolerates other types.
  for (int i : {4, 5, 6}) {
    if (!s.is_null(i) && s.column_type(i) != SQLITE_TEXT) {
      TW_LET(auto ignored, s.get_text(i));
      (void)ignored;
    }
  }
  r.key_points = read_text_array(s, 4);
  r.action_items = read_text_array(s, 5);
  r.decisions = read_text_array(s, 6);
  TW_LET(r.source, s.get_text(7));
  TW_LET(r.persona, s.get_opt_text(8));
  TW_LET(r.persona_insights, s.get_opt_text(9));
  r.open_questions = read_text_array(s, 10);
  return r;
}

}  // namespace

namespace {

StorageResult<MeetingDetail> read_meeting_detail(Database& db, int64_t id, Segments segments) {
  auto conn = lock_connection(db);
  MeetingDetail d;
  d.id = id;
  {
    auto row = conn->query_row(
        "SELECT uuid, title, started_at, ended_at, duration_sec, audio_path, status, error_msg, is_favorite, "
        "processing_time_secs, notes, description, updated_at, quality_score, quality_tier, detected_language "
        "FROM meetings WHERE id = ?1",
        id);
    if (!row) {
      if (row.error().is_no_rows()) return std::unexpected(StorageError::meeting_not_found(id));
      return std::unexpected(StorageError(row.error()));
    }
    auto& s = *row;
    TW_LET(d.uuid, s.get_text(0));
    TW_LET(d.title, s.get_text(1));
    TW_LET(d.started_at, s.get_text(2));
    TW_LET(auto ended, s.get_opt_text(3));
    d.ended_at = ended.value_or("");
    TW_LET(auto duration, s.get_opt_number(4));
    d.duration_secs = duration.value_or(0.0);
    TW_LET(auto audio, s.get_opt_text(5));
    d.audio_path = audio.value_or("");
    TW_LET(auto status, s.get_opt_text(6));
    d.status = status.value_or("captured");
    TW_LET(d.error_msg, s.get_opt_text(7));
    auto fav = s.get_flag32(8);
    d.is_favorite = fav && *fav;
    TW_LET(d.processing_time_secs, s.get_opt_number(9));
    TW_LET(d.notes, s.get_opt_text(10));
    TW_LET(d.description, s.get_opt_text(11));
    TW_LET(d.updated_at, s.get_opt_text(12));
    TW_LET(d.quality_score, s.get_opt_number(13));
    TW_LET(d.quality_tier, s.get_opt_text(14));
    TW_LET(d.detected_language, s.get_opt_text(15));
  }
  {
    TW_LET(auto stmt, conn->prepare("SELECT id, uuid, language, is_translation, content, segments_json, source, "
                                    "is_polished, is_diarization_repaired FROM transcripts "
                                    "WHERE meeting_id = ?1 ORDER BY id ASC"));
    TW_TRY(stmt.bind(1, id));
    for (;;) {
      TW_LET(bool has_row, stmt.step());
      if (!has_row) break;
      TW_LET(auto t, read_transcript_row(stmt, segments));
      if (t.is_translation) {
        d.translations.push_back(std::move(t));
      } else if (!d.transcript ||
                 std::pair(t.is_diarization_repaired, t.is_polished) >=
                     std::pair(d.transcript->is_diarization_repaired, d.transcript->is_polished)) {
        d.transcript = std::move(t);  // on equal flags the row read last wins
      }
    }
  }
  {
    TW_LET(auto stmt, conn->prepare("SELECT id, uuid, language, summary, key_points_json, action_items_json, "
                                    "decisions_json, source, persona, persona_insights, open_questions_json "
                                    "FROM recaps WHERE meeting_id = ?1 ORDER BY id ASC LIMIT 1"));
    TW_TRY(stmt.bind(1, id));
    TW_LET(bool has_row, stmt.step());
    if (has_row) {
      TW_LET(d.recap, read_recap_row(stmt));
    }
  }
  TW_LET(d.action_items, list_meeting_action_items(*conn, id));
  return d;
}

// The recording's presence is looked at once the store is released: the disk may be slow.
// A run outcome the store still refuses shows in place of the stored status.
StorageResult<MeetingDetail> with_audio_presence(Database& db, StorageResult<MeetingDetail> d) {
  if (d && !d->audio_path.empty()) d->audio_available = recording_files::audio_on_disk(d->audio_path);
  if (d) apply_kept_status(db, *d);
  return d;
}


}  // namespace

StorageResult<MeetingDetail> get_meeting_detail(Database& db, int64_t id) {
  return with_audio_presence(db, read_meeting_detail(db, id, Segments::kRead));
}

StorageResult<MeetingDetail> get_meeting_detail_as_stored(Database& db, int64_t id) {
  return with_audio_presence(db, read_meeting_detail(db, id, Segments::kKeepWrittenText));
}

}  // namespace tw::storage
