// Local changes queued for the cloud: the queue entries with their complete payloads, the
// meeting payload, the backfill of never-synced meetings and the one-time full re-sync.
#pragma once

#include "records/errors.hpp"
#include "storage/database.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string_view>

namespace tw::sync {

using records::StorageError;

// Each queues nothing (and succeeds) while no access token is stored.
std::expected<void, StorageError> enqueue_meeting_upsert(storage::Database& db, int64_t meeting_id);
std::expected<void, StorageError> enqueue_meeting_delete(storage::Database& db, std::string_view meeting_uuid);
std::expected<void, StorageError> enqueue_daily_note_upsert(storage::Database& db, std::string_view date,
                                                            std::string_view content);

// The 22-key meeting payload (keys in ascending byte order).
std::expected<nlohmann::json, StorageError> build_meeting_sync_payload(storage::Database& db, int64_t meeting_id);

// Queues up to `limit` completed, never-synced meetings that have no "meeting" entry among
// the 500 oldest queue entries; returns how many were queued.
std::expected<uint32_t, StorageError> backfill_sync_queue(storage::Database& db, uint32_t limit);

// Once per account: makes every completed meeting eligible for the backfill again.
void run_full_resync_once(storage::Database& db);

}  // namespace tw::sync
