// The sync queue (local changes waiting for the cloud), the sync state key/value rows with
// the protected account tokens, and the synced markers of meetings.
#pragma once

#include "storage/database.hpp"
#include "storage/secrets.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tw::storage {

struct SyncQueueEntry {
  int64_t id = 0;
  std::string entity_type;
  std::string entity_uuid;
  std::string operation;
  std::string payload;
  std::string created_at;
  uint32_t attempts = 0;
  std::optional<std::string> last_error;

  bool operator==(const SyncQueueEntry&) const = default;
};

// Queue.
StorageResult<int64_t> enqueue_sync_entry(Database& db, std::string_view entity_type, std::string_view entity_uuid,
                                          std::string_view operation, std::string_view payload);
// Oldest first (by created_at, then by id), at most `limit`. Unreadable rows are skipped.
StorageResult<std::vector<SyncQueueEntry>> list_pending_sync_entries(Database& db, uint32_t limit);
StorageResult<void> record_sync_failure(Database& db, int64_t id, std::string_view error);
StorageResult<void> delete_sync_entry(Database& db, int64_t id);
StorageResult<uint32_t> delete_exhausted_sync_entries(Database& db, uint32_t attempt_limit);
StorageResult<uint32_t> count_sync_queue(Database& db);
// The distinct entity uuids queued for one entity type, without reading any payload.
StorageResult<std::unordered_set<std::string>> list_queued_entity_uuids(Database& db, std::string_view entity_type);

// State. "access_token" and "refresh_token" are stored protected and read back in clear.
// A key without a row is absent; every database failure is an error.
StorageResult<std::optional<std::string>> get_sync_state(Database& db, std::string_view key);
StorageResult<void> set_sync_state(Database& db, std::string_view key, std::string_view value);
StorageResult<void> delete_sync_state_key(Database& db, std::string_view key);
// Account unlink: every state row, every queue entry, and every meeting's synced_at, in
// one transaction.
StorageResult<void> reset_sync_state(Database& db);

// Synced markers of meetings.
StorageResult<std::vector<int64_t>> list_unsynced_meeting_ids(Database& db, uint32_t limit);
StorageResult<void> mark_meeting_unsynced(Database& db, int64_t meeting_id);
StorageResult<uint64_t> mark_completed_meetings_unsynced(Database& db);
StorageResult<void> mark_meeting_synced(Database& db, std::string_view meeting_uuid);
StorageResult<int64_t> query_meeting_id_by_uuid(Database& db, std::string_view meeting_uuid);

}  // namespace tw::storage
