// Sync loop thread and its cycle.
#include "sync/loop.hpp"

#include "common/log.hpp"
#include "records/json.hpp"
#include "storage/sync_repo.hpp"
#include "sync/changes.hpp"
#include "sync/client.hpp"
#include "sync/pull.hpp"
#include "sync/queue.hpp"

#include <pthread.h>

namespace tw::sync {
namespace {

constexpr std::string_view kQueueTarget = "tallywick_lib::sync::queue";

ShutdownReceiver::Wake default_wait(std::chrono::seconds period, ShutdownReceiver& shutdown) {
  return shutdown.wait_for(period);
}

}  // namespace

void run_sync_cycle(storage::Database& db) {
  auto token = storage::get_sync_state(db, "access_token");
  if (!token || !*token) return;

  auto backfilled = backfill_sync_queue(db, 20);
  if (!backfilled) {
    log::warn(kQueueTarget, "Backfill check failed", {{"e", backfilled.error().message()}});
  } else if (*backfilled > 0) {
    log::info(kQueueTarget, "Backfilled unsynced meetings", {{"backfilled", *backfilled}});
  }

  auto client = new_sync_client();
  if (!client) {
    log::warn(kQueueTarget, fmt::format("Failed to create sync client: {}", client.error().message()));
    return;
  }

  auto pushed = drain_sync_queue(db, *client);
  if (pushed) {
    if (*pushed > 0) {
      log::info(kQueueTarget, "Sync drain completed", {{"synced", *pushed}});
      (void)storage::set_sync_state(db, "last_sync", records::format_rfc3339_offset(records::utc_now()));
      (void)storage::delete_sync_state_key(db, "last_sync_error");
      // The service took entries with the stored token: an earlier refusal is over.
      (void)storage::delete_sync_state_key(db, "session_revoked");
    }
    return;
  }
  const SyncError& err = pushed.error();
  switch (err.kind) {
    case SyncError::Kind::NotLoggedIn:
      return;
    case SyncError::Kind::Auth:
      log::warn(kQueueTarget, "Sync auth failed — will retry next cycle", {{"msg", err.text}});
      (void)storage::set_sync_state(db, "last_sync_error", err.text);
      (void)storage::set_sync_state(db, "session_revoked", "true");
      return;
    default:
      log::warn(kQueueTarget, "Sync drain error", {{"e", err.message()}});
      (void)storage::set_sync_state(db, "last_sync_error", err.message());
      return;
  }
}

void run_sync_loop(storage::Database& db, uint64_t period_secs, ShutdownReceiver& shutdown, LoopWait wait) {
  if (!wait) wait = default_wait;
  run_full_resync_once(db);
  const auto period = std::chrono::seconds(period_secs);
  for (;;) {
    auto woke = wait(period, shutdown);
    if (woke == ShutdownReceiver::Wake::SenderGone || (woke == ShutdownReceiver::Wake::Changed && shutdown.get())) {
      log::info(kQueueTarget, "Sync loop shutting down");
      return;
    }
    run_sync_cycle(db);
  }
}

std::optional<std::thread> spawn_sync_loop(storage::DatabasePtr db, uint64_t period_secs, ShutdownReceiver shutdown,
                                           LoopWait wait) {
  try {
    return std::thread([db = std::move(db), period_secs, shutdown = std::move(shutdown), wait = std::move(wait)]() mutable {
      pthread_setname_np(pthread_self(), "sync-loop");
      run_sync_loop(*db, period_secs, shutdown, std::move(wait));
    });
  } catch (const std::system_error& e) {
    log::error(kQueueTarget, fmt::format("Failed to spawn sync-loop thread: {}", e.what()));
    return std::nullopt;
  }
}

}  // namespace tw::sync
