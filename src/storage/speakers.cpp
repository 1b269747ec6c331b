// speakers and meeting_speaker_tags rows.
#include "storage/speakers.hpp"

#include "storage/detail/try.hpp"
#include "storage/detail/uuid.hpp"

#include <fmt/format.h>

namespace tw::storage {

StorageResult<void> upsert_speaker_tag(Database& db, int64_t meeting_id, std::string_view speaker_label,
                                       int64_t speaker_id) {
  auto conn = lock_connection(db);
  TW_TRY(conn->execute("INSERT OR REPLACE INTO meeting_speaker_tags (meeting_id, speaker_label, speaker_id) "
                       "VALUES (?1, ?2, ?3)",
                       meeting_id, speaker_label, speaker_id));
  return {};
}

StorageResult<std::vector<records::Speaker>> load_speakers(Database& db) {
  auto conn = lock_connection(db);
  TW_LET(auto stmt, conn->prepare("SELECT id, uuid, name, created_at, (voice_embedding IS NOT NULL) AS has_vp "
                                  "FROM speakers ORDER BY name"));
  std::vector<records::Speaker> out;
  for (;;) {
    TW_LET(bool has_row, stmt.step());
    if (!has_row) break;
    records::Speaker s;
    TW_LET(s.id, stmt.get_int64(0));
    if (!stmt.is_null(1)) {
      TW_LET(s.uuid, stmt.get_text(1));
    }
    TW_LET(s.name, stmt.get_text(2));
    TW_LET(s.created_at, stmt.get_text(3));
    TW_LET(auto has_vp, stmt.get_int64(4));
    s.has_voiceprint = has_vp != 0;
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

StorageResult<int64_t> insert_speaker_row(sql::Connection& conn, std::string_view name, std::string& uuid) {
  uuid = detail::new_uuid();
  TW_TRY(conn.execute("INSERT INTO speakers (uuid, name) VALUES (?1, ?2)", uuid, name));
  return conn.last_insert_rowid();
}

}  // namespace

StorageResult<records::Speaker> insert_speaker(Database& db, std::string_view name) {
  auto conn = lock_connection(db);
  records::Speaker s;
  TW_LET(s.id, insert_speaker_row(*conn, name, s.uuid));
  TW_LET(auto row, conn->query_row("SELECT created_at FROM speakers WHERE id = ?1", s.id));
  TW_LET(s.created_at, row.get_text(0));
  s.name = std::string(name);
  s.has_voiceprint = false;
  return s;
}

StorageResult<void> delete_speaker_by_id(Database& db, int64_t id) {
  auto conn = lock_connection(db);
  TW_TRY(conn->execute("DELETE FROM speakers WHERE id = ?1", id));
  return {};
}

StorageResult<void> set_speaker_name(Database& db, int64_t id, std::string_view name) {
  auto conn = lock_connection(db);
  TW_TRY(conn->execute("UPDATE speakers SET name = ?1, updated_at = datetime('now') WHERE id = ?2", name, id));
  return {};
}

StorageResult<std::optional<std::vector<uint8_t>>> get_voice_embedding(Database& db, int64_t id) {
  auto conn = lock_connection(db);
  TW_LET(auto row, conn->query_row("SELECT voice_embedding FROM speakers WHERE id = ?1", id));
  TW_LET(auto blob, row.get_opt_blob(0));
  return blob;
}

StorageResult<void> set_voice_embedding(Database& db, int64_t id, std::span<const uint8_t> embedding) {
  auto conn = lock_connection(db);
  TW_LET(auto changed, conn->execute("UPDATE speakers SET voice_embedding = ?1, updated_at = datetime('now') "
                                     "WHERE id = ?2",
                                     sql::Blob{embedding}, id));
  if (changed == 0) return std::unexpected(StorageError::not_found(fmt::format("Speaker with id {} not found", id)));
  return {};
}

StorageResult<void> clear_voice_embedding(Database& db, int64_t id) {
  auto conn = lock_connection(db);
  TW_TRY(conn->execute("UPDATE speakers SET voice_embedding = NULL, updated_at = datetime('now') WHERE id = ?1", id));
  return {};
}

StorageResult<std::vector<SpeakerTag>> list_meeting_speaker_tags(Database& db, int64_t meeting_id) {
  auto conn = lock_connection(db);
  TW_LET(auto stmt, conn->prepare("SELECT t.speaker_label, t.speaker_id, s.name FROM meeting_speaker_tags t "
                                  "JOIN speakers s ON s.id = t.speaker_id WHERE t.meeting_id = ?1 ORDER BY t.id"));
  TW_TRY(stmt.bind(1, meeting_id));
  std::vector<SpeakerTag> out;
  for (;;) {
    TW_LET(bool has_row, stmt.step());
    if (!has_row) break;
    SpeakerTag tag;
    TW_LET(tag.label, stmt.get_text(0));
    TW_LET(tag.speaker_id, stmt.get_int64(1));
    TW_LET(tag.speaker_name, stmt.get_text(2));
    out.push_back(std::move(tag));
  }
  return out;
}

StorageResult<std::vector<EnrolledVoiceprint>> list_enrolled_voiceprints(Database& db) {
  auto conn = lock_connection(db);
  TW_LET(auto stmt, conn->prepare("SELECT id, name, voice_embedding FROM speakers "
                                  "WHERE voice_embedding IS NOT NULL ORDER BY id"));
  std::vector<EnrolledVoiceprint> out;
  for (;;) {
    TW_LET(bool has_row, stmt.step());
    if (!has_row) break;
    EnrolledVoiceprint vp;
    TW_LET(vp.speaker_id, stmt.get_int64(0));
    TW_LET(vp.name, stmt.get_text(1));
    TW_LET(vp.embedding, stmt.get_blob(2));
    out.push_back(std::move(vp));
  }
  return out;
}

StorageResult<int64_t> find_or_create_speaker(Database& db, std::string_view name) {
  auto conn = lock_connection(db);
  // A failed lookup is not reported: the speaker is created instead.
  if (auto row = conn->query_row("SELECT id FROM speakers WHERE name = ?1 LIMIT 1", name)) {
    if (auto id = row->get_int64(0)) return *id;
  }
  std::string uuid;
  return insert_speaker_row(*conn, name, uuid);
}

}  // namespace tw::storage
