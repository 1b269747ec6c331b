// The background sync loop: on its own "sync-loop" thread, once per period it backfills
// never-synced meetings and pushes the queue, recording the outcome in sync_state.
#pragma once

#include "common/watch.hpp"
#include "storage/database.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

namespace tw::sync {

using ShutdownReceiver = common::Watch<bool>::Receiver;
using ShutdownSender = common::Watch<bool>::Sender;

// How the loop waits between cycles. Tests replace it to run in simulated time; the default
// waits on the shutdown signal for `period`.
using LoopWait = std::function<ShutdownReceiver::Wake(std::chrono::seconds period, ShutdownReceiver& shutdown)>;

// Starts the "sync-loop" thread; nothing (after an ERROR log) when it cannot be created.
std::optional<std::thread> spawn_sync_loop(storage::DatabasePtr db, uint64_t period_secs, ShutdownReceiver shutdown,
                                           LoopWait wait = {});

// The loop body: the one-time re-sync, then a cycle per period until the signal holds true
// (or its sender is gone).
void run_sync_loop(storage::Database& db, uint64_t period_secs, ShutdownReceiver& shutdown, LoopWait wait = {});

// One cycle: token check, backfill (20), client, push, and the outcome in sync_state.
void run_sync_cycle(storage::Database& db);

}  // namespace tw::sync
