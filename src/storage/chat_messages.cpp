// chat_messages rows.
#include "storage/chat_messages.hpp"

#include "storage/detail/try.hpp"
#include "storage/detail/uuid.hpp"

namespace tw::storage {
namespace {

constexpr std::string_view kChatColumns = "id, uuid, meeting_id, question, answer, source, model, created_at";

StorageResult<ChatMessage> read_chat_row(const sql::Statement& row) {
  ChatMessage m;
  TW_LET(m.id, row.get_int64(0));
  TW_LET(m.uuid, row.get_text(1));
  TW_LET(m.meeting_id, row.get_int64(2));
  TW_LET(m.question, row.get_text(3));
  TW_LET(m.answer, row.get_text(4));
  TW_LET(m.source, row.get_text(5));
  TW_LET(m.model, row.get_opt_text(6));
  TW_LET(m.created_at, row.get_text(7));
  return m;
}

// A conversation belongs to a meeting that is there.
StorageResult<void> require_meeting(sql::Connection& conn, int64_t meeting_id) {
  TW_LET(int64_t found, conn.query_int64("SELECT COUNT(*) FROM meetings WHERE id = ?1", meeting_id));
  if (found == 0) return std::unexpected(StorageError::meeting_not_found(meeting_id));
  return {};
}

}  // namespace

StorageResult<std::vector<ChatMessage>> list_chat_messages(Database& db, int64_t meeting_id) {
  auto conn = lock_connection(db);
  TW_TRY(require_meeting(*conn, meeting_id));
  TW_LET(auto stmt, conn->prepare(std::string("SELECT ") + std::string(kChatColumns) +
                                  " FROM chat_messages WHERE meeting_id = ?1 ORDER BY created_at, id"));
  TW_TRY(stmt.bind(1, meeting_id));
  std::vector<ChatMessage> out;
  for (;;) {
    TW_LET(bool has, stmt.step());
    if (!has) break;
    TW_LET(auto m, read_chat_row(stmt));
    out.push_back(std::move(m));
  }
  return out;
}

StorageResult<ChatMessage> insert_chat_message(Database& db, int64_t meeting_id, const NewChatMessage& message) {
  auto conn = lock_connection(db);
  const std::string uuid = detail::new_uuid();
  // The row only where its meeting still is: a turn never outlives the meeting's delete.
  TW_LET(int64_t added, conn->execute("INSERT INTO chat_messages (uuid, meeting_id, question, answer, source, model) "
                                      "SELECT ?1, id, ?3, ?4, ?5, ?6 FROM meetings WHERE id = ?2",
                                      uuid, meeting_id, message.question, message.answer, message.source,
                                      message.model));
  if (added == 0) return std::unexpected(StorageError::meeting_not_found(meeting_id));
  TW_LET(auto row, conn->query_row(std::string("SELECT ") + std::string(kChatColumns) +
                                       " FROM chat_messages WHERE id = ?1",
                                   conn->last_insert_rowid()));
  return read_chat_row(row);
}

StorageResult<int64_t> clear_chat_messages(Database& db, int64_t meeting_id) {
  auto conn = lock_connection(db);
  TW_TRY(require_meeting(*conn, meeting_id));
  TW_LET(int64_t removed, conn->execute("DELETE FROM chat_messages WHERE meeting_id = ?1", meeting_id));
  return removed;
}

}  // namespace tw::storage
