// The pull of remote changes and their merge into the local library, and the manual sync
// that runs backfill, push and pull in order.
#pragma once

#include "storage/database.hpp"
#include "sync/client.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <unordered_set>

namespace tw::sync {

inline constexpr std::string_view kEpochSince = "1970-01-01T00:00:00Z";

SyncResult<void> pull_cloud_changes(storage::Database& db, const SyncClient& client, std::string_view access_token);

// Each applies one element of the reply's arrays; every outcome is logged. False when a
// store operation failed (the change was not applied), true otherwise (also when skipped).
bool apply_cloud_meeting_change(storage::Database& db, const nlohmann::json& change);
bool apply_cloud_daily_note_change(storage::Database& db, const nlohmann::json& change);
// The same with the dates whose local note still waits in the queue (not overwritten).
bool apply_cloud_daily_note_change(storage::Database& db, const nlohmann::json& change,
                                   const std::unordered_set<std::string>& pending_dates);
bool apply_cloud_action_item_change(storage::Database& db, const nlohmann::json& change);

// Backfill (50), push, then pull; the first failure ends it. Returns the pushed count.
SyncResult<uint32_t> run_manual_sync(storage::Database& db);

}  // namespace tw::sync
