// transcripts and recaps rows with their JSON list columns.
#include "storage/transcripts.hpp"

#include "common/log.hpp"
#include "common/quit.hpp"
#include "common/run_stop.hpp"
#include "records/json.hpp"
#include "storage/detail/transaction.hpp"
#include "storage/detail/try.hpp"
#include "storage/detail/uuid.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <thread>

namespace tw::storage {

namespace {

sql::Result<int64_t> insert_transcript_row(sql::Connection& conn, int64_t meeting_id, const NewTranscript& t,
                                           const std::string& segments) {
  auto done = conn.execute(
      "INSERT INTO transcripts (uuid, meeting_id, language, is_translation, content, segments_json, source, "
      "is_polished, is_diarization_repaired) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      detail::new_uuid(), meeting_id, t.language, t.is_translation, t.content, segments, t.source, t.is_polished,
      t.is_diarization_repaired);
  if (!done) return std::unexpected(done.error());
  return conn.last_insert_rowid();
}

// The list columns of a recap as JSON texts, built before the connection is taken.
struct RecapColumns {
  std::string key_points, action_items, decisions, open_questions;
};
RecapColumns recap_columns(const records::GeneratedRecap& r) {
  return {records::to_json_string(r.key_points), records::to_json_string(r.action_items),
          records::to_json_string(r.decisions), records::to_json_string(r.open_questions)};
}

sql::Result<int64_t> insert_recap_row(sql::Connection& conn, int64_t meeting_id, const records::GeneratedRecap& r,
                                      std::string_view language, const RecapColumns& c) {
  auto done = conn.execute(
      "INSERT INTO recaps (uuid, meeting_id, language, summary, key_points_json, action_items_json, decisions_json, "
      "source, persona, persona_insights, open_questions_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
      detail::new_uuid(), meeting_id, language, r.summary, c.key_points, c.action_items, c.decisions, r.source,
      r.persona, r.persona_insights, c.open_questions);
  if (!done) return std::unexpected(done.error());
  return conn.last_insert_rowid();
}

}  // namespace

StorageResult<int64_t> insert_transcript(Database& db, int64_t meeting_id, const NewTranscript& t) {
  std::string segments = records::serialize_transcript_segments(t.segments);
  auto conn = lock_connection(db);
  TW_LET(int64_t id, insert_transcript_row(*conn, meeting_id, t, segments));
  return id;
}

StorageResult<int64_t> insert_recap(Database& db, int64_t meeting_id, const records::GeneratedRecap& r,
                                    std::string_view language) {
  const RecapColumns columns = recap_columns(r);
  auto conn = lock_connection(db);
  TW_LET(int64_t id, insert_recap_row(*conn, meeting_id, r, language, columns));
  return id;
}

StorageResult<TranscriptReplacement> replace_meeting_transcript(Database& db, int64_t meeting_id,
                                                                const NewTranscript& t) {
  std::string segments = records::serialize_transcript_segments(t.segments);
  auto conn = lock_connection(db);
  detail::Transaction tx(*conn);
  TW_TRY(tx.begin());
  TranscriptReplacement out;
  TW_LET(auto transcripts, conn->execute("DELETE FROM transcripts WHERE meeting_id = ?1", meeting_id));
  TW_LET(auto recaps, conn->execute("DELETE FROM recaps WHERE meeting_id = ?1", meeting_id));
  TW_LET(out.transcript_id, insert_transcript_row(*conn, meeting_id, t, segments));
  TW_TRY(tx.commit());
  out.deleted_transcripts = static_cast<uint64_t>(transcripts);
  out.deleted_recaps = static_cast<uint64_t>(recaps);
  return out;
}

StorageResult<int64_t> replace_meeting_recap(Database& db, int64_t meeting_id, const records::GeneratedRecap& r,
                                             std::string_view language) {
  const RecapColumns columns = recap_columns(r);
  auto conn = lock_connection(db);
  detail::Transaction tx(*conn);
  TW_TRY(tx.begin());
  TW_TRY(conn->execute("DELETE FROM recaps WHERE meeting_id = ?1", meeting_id));
  TW_LET(int64_t id, insert_recap_row(*conn, meeting_id, r, language, columns));
  TW_TRY(tx.commit());
  return id;
}

bool refused_for_now(const StorageError& error) {
  if (error.kind == StorageError::Kind::Io) return true;
  if (error.kind != StorageError::Kind::Sqlite) return false;
  switch (error.sqlite.code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
      return true;
    default:
      return false;
  }
}

StorageResult<int64_t> replace_meeting_recap_retrying(Database& db, int64_t meeting_id,
                                                      const records::GeneratedRecap& recap, std::string_view language) {
  const StatusRetry& retry = db.status_retry();
  std::chrono::milliseconds pause = retry.first_pause;
  for (int attempt = 1;; ++attempt) {
    auto stored = replace_meeting_recap(db, meeting_id, recap, language);
    if (stored || !refused_for_now(stored.error()) || attempt >= retry.attempts || common::quit_requested()) {
      return stored;
    }
    log::warn("tallywick_lib::storage::transcripts",
              fmt::format("Could not store the recap, trying again: {}", stored.error().message()),
              {{"meeting_id", meeting_id}, {"attempt", attempt}});
    (void)common::sleep_unless_stopped(pause, common::quit_requested);
    pause = std::min(pause * 2, retry.max_pause);
  }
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
