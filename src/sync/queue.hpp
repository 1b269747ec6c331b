// The push of the sync queue: the oldest entries, one request each, in queue order.
#pragma once

#include "storage/database.hpp"
#include "sync/client.hpp"

#include <cstdint>

namespace tw::sync {

inline constexpr uint32_t kPushBatchSize = 20;
inline constexpr uint32_t kPushAttemptLimit = 5;
// Time-outs in a row after which the batch stops as for a service that cannot be reached.
inline constexpr uint32_t kTimeoutsInARowLimit = 2;

// Sends up to 20 of the oldest entries and returns how many the service accepted. Only one
// drain runs at a time in the process: a second one waits for the first to end.
SyncResult<uint32_t> drain_sync_queue(storage::Database& db, const SyncClient& client);

}  // namespace tw::sync
