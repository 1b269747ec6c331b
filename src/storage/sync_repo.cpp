// Sync queue, sync state and the synced markers of meetings.
#include "storage/sync_repo.hpp"

#include "storage/detail/transaction.hpp"
#include "storage/detail/try.hpp"

#include <limits>

namespace tw::storage {
namespace {

bool is_token_key(std::string_view key) { return key == "access_token" || key == "refresh_token"; }

}  // namespace

StorageResult<int64_t> enqueue_sync_entry(Database& db, std::string_view entity_type, std::string_view entity_uuid,
                                          std::string_view operation, std::string_view payload) {
  auto conn = lock_connection(db);
  TW_TRY(conn->execute("INSERT INTO sync_queue (entity_type, entity_uuid, operation, payload) VALUES (?1, ?2, ?3, ?4)",
                       entity_type, entity_uuid, operation, payload));
  return conn->last_insert_rowid();
}

StorageResult<std::vector<SyncQueueEntry>> list_pending_sync_entries(Database& db, uint32_t limit) {
  auto conn = lock_connection(db);
  TW_LET(auto stmt, conn->prepare("SELECT id, entity_type, entity_uuid, operation, payload, created_at, attempts, "
                                  "last_error FROM sync_queue ORDER BY created_at ASC, id ASC LIMIT ?1"));
  TW_TRY(stmt.bind(1, static_cast<int64_t>(limit)));
  std::vector<SyncQueueEntry> out;
  for (;;) {
    auto row = stmt.step();
    if (!row || !*row) break;  // a failed step ends the list with what was read
    auto id = stmt.get_int64(0);
    auto type = stmt.get_text(1);
    auto uuid = stmt.get_text(2);
    auto op = stmt.get_text(3);
    auto payload = stmt.get_text(4);
    auto created = stmt.get_text(5);
    auto attempts = stmt.get_int64(6);
    auto last_error = stmt.get_opt_text(7);
    if (!id || !type || !uuid || !op || !payload || !created || !attempts || !last_error) continue;
    if (*attempts < 0 || *attempts > std::numeric_limits<uint32_t>::max()) continue;
    out.push_back(SyncQueueEntry{*id, std::move(*type), std::move(*uuid), std::move(*op), std::move(*payload),
                                 std::move(*created), static_cast<uint32_t>(*attempts), std::move(*last_error)});
  }
  return out;
}

StorageResult<void> record_sync_failure(Database& db, int64_t id, std::string_view error) {
  auto conn = lock_connection(db);
  TW_TRY(conn->execute("UPDATE sync_queue SET attempts = attempts + 1, last_error = ?1 WHERE id = ?2", error, id));
  return {};
}

StorageResult<void> delete_sync_entry(Database& db, int64_t id) {
  auto conn = lock_connection(db);
  TW_TRY(conn->execute("DELETE FROM sync_queue WHERE id = ?1", id));
  return {};
}

StorageResult<uint32_t> delete_exhausted_sync_entries(Database& db, uint32_t attempt_limit) {
  auto conn = lock_connection(db);
  TW_LET(auto n, conn->execute("DELETE FROM sync_queue WHERE attempts >= ?1", attempt_limit));
  return static_cast<uint32_t>(n);
}

StorageResult<uint32_t> count_sync_queue(Database& db) {
  auto conn = lock_connection(db);
  TW_LET(auto n, conn->query_int64("SELECT COUNT(*) FROM sync_queue"));
  return static_cast<uint32_t>(n);
}

StorageResult<std::unordered_set<std::string>> list_queued_entity_uuids(Database& db, std::string_view entity_type) {
  auto conn = lock_connection(db);
  TW_LET(auto stmt, conn->prepare("SELECT DISTINCT entity_uuid FROM sync_queue WHERE entity_type = ?1"));
  TW_TRY(stmt.bind(1, entity_type));
  std::unordered_set<std::string> out;
  for (;;) {
    TW_LET(bool has_row, stmt.step());
    if (!has_row) break;
    if (auto uuid = stmt.get_text(0)) out.insert(std::move(*uuid));
  }
  return out;
}

StorageResult<std::optional<std::string>> get_sync_state(Database& db, std::string_view key) {
  auto conn = lock_connection(db);
  TW_LET(auto stmt, conn->prepare("SELECT value FROM sync_state WHERE key = ?1"));
  TW_TRY(stmt.bind(1, key));
  TW_LET(bool has_row, stmt.step());
  if (!has_row) return std::optional<std::string>{};
  TW_LET(std::string value, stmt.get_text(0));
  if (is_token_key(key) && is_protected_text(value)) {
    TW_LET(std::string plain, dpapi_unprotect(std::string_view(value).substr(kProtectedPrefix.size())));
    return std::optional<std::string>(std::move(plain));
  }
  return std::optional<std::string>(std::move(value));
}

StorageResult<void> set_sync_state(Database& db, std::string_view key, std::string_view value) {
  std::string stored(value);
  if (is_token_key(key)) {
    TW_LET(std::string protected_text, dpapi_protect(value));
    stored = std::string(kProtectedPrefix) + protected_text;
  }
  auto conn = lock_connection(db);
  TW_TRY(conn->execute(
      "INSERT INTO sync_state (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value", key,
      stored));
  return {};
}

StorageResult<void> delete_sync_state_key(Database& db, std::string_view key) {
  auto conn = lock_connection(db);
  TW_TRY(conn->execute("DELETE FROM sync_state WHERE key = ?1", key));
  return {};
}

StorageResult<void> reset_sync_state(Database& db) {
  auto conn = lock_connection(db);
  // All or nothing: an emptied queue beside meetings still marked synced would keep those
  // meetings from the next account for good.
  detail::Transaction tx(*conn);
  TW_TRY(tx.begin());
  TW_TRY(conn->execute_batch(
      "DELETE FROM sync_state;"
      "DELETE FROM sync_queue;"
      "UPDATE meetings SET synced_at = NULL;"));
  TW_TRY(tx.commit());
  return {};
}

StorageResult<std::vector<int64_t>> list_unsynced_meeting_ids(Database& db, uint32_t limit) {
  auto conn = lock_connection(db);
  TW_LET(auto stmt, conn->prepare("SELECT id FROM meetings WHERE status = 'completed' AND synced_at IS NULL "
                                  "ORDER BY created_at ASC, id ASC LIMIT ?1"));
  TW_TRY(stmt.bind(1, static_cast<int64_t>(limit)));
  std::vector<int64_t> out;
  for (;;) {
    auto row = stmt.step();
    if (!row || !*row) break;
    if (auto id = stmt.get_int64(0)) out.push_back(*id);
  }
  return out;
}

StorageResult<void> mark_meeting_unsynced(Database& db, int64_t meeting_id) {
  auto conn = lock_connection(db);
  TW_TRY(conn->execute("UPDATE meetings SET synced_at = NULL WHERE id = ?1", meeting_id));
  return {};
}

StorageResult<uint64_t> mark_completed_meetings_unsynced(Database& db) {
  auto conn = lock_connection(db);
  TW_LET(auto n, conn->execute("UPDATE meetings SET synced_at = NULL WHERE status = 'completed'"));
  return static_cast<uint64_t>(n);
}

StorageResult<void> mark_meeting_synced(Database& db, std::string_view meeting_uuid) {
  auto conn = lock_connection(db);
  TW_TRY(conn->execute("UPDATE meetings SET synced_at = datetime('now') WHERE uuid = ?1", meeting_uuid));
  return {};
}

StorageResult<int64_t> query_meeting_id_by_uuid(Database& db, std::string_view meeting_uuid) {
  auto conn = lock_connection(db);
  TW_LET(auto id, conn->query_int64("SELECT id FROM meetings WHERE uuid = ?1", meeting_uuid));
  return id;
}

}  // namespace tw::storage
