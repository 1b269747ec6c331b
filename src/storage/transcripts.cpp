// transcripts and recaps rows with their JSON list columns.
#include "storage/transcripts.hpp"

#include "records/json.hpp"
#include "storage/detail/try.hpp"
#include "storage/detail/uuid.hpp"

namespace tw::storage {

StorageResult<int64_t> insert_transcript(Database& db, int64_t meeting_id, const NewTranscript& t) {
  std::string segments = records::serialize_transcript_segments(t.segments);
  auto conn = lock_connection(db);
  TW_TRY(conn->execute("INSERT INTO transcripts (uuid, meeting_id, language, is_translation, content, segments_json, "
                       "source, is_polished, is_diarization_repaired) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                       detail::new_uuid(), meeting_id, t.language, t.is_translation, t.content, segments, t.source,
                       t.is_polished, t.is_diarization_repaired));
  return conn->last_insert_rowid();
}

StorageResult<int64_t> insert_recap(Database& db, int64_t meeting_id, const records::GeneratedRecap& r,
                                    std::string_view language) {
  std::string key_points = records::to_json_string(r.key_points);
  std::string action_items = records::to_json_string(r.action_items);
  std::string decisions = records::to_json_string(r.decisions);
  std::string open_questions = records::to_json_string(r.open_questions);
  auto conn = lock_connection(db);
  TW_TRY(conn->execute("INSERT INTO recaps (uuid, meeting_id, language, summary, key_points_json, action_items_json, "
                       "decisions_json, source, persona, persona_insights, open_questions_json) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                       detail::new_uuid(), meeting_id, language, r.summary, key_points, action_items, decisions,
                       r.source, r.persona, r.persona_insights, open_questions));
  return conn->last_insert_rowid();
}

StorageResult<uint64_t> delete_transcripts_for_meeting(Database& db, int64_t meeting_id) {
  auto conn = lock_connection(db);
  TW_LET(auto n, conn->execute("DELETE FROM transcripts WHERE meeting_id = ?1", meeting_id));
  return static_cast<uint64_t>(n);
}

StorageResult<uint64_t> delete_recaps_for_meeting(Database& db, int64_t meeting_id) {
  auto conn = lock_connection(db);
  TW_LET(auto n, conn->execute("DELETE FROM recaps WHERE meeting_id = ?1", meeting_id));
  return static_cast<uint64_t>(n);
}

}  // namespace tw::storage
