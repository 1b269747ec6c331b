// Sync loop: cycles in simulated time and their outcomes in sync_state; the real thread.
#include "sync/loop.hpp"

#include "sync_fixture.hpp"

#include <pthread.h>

namespace tw::test {
namespace {

using Wake = sync::ShutdownReceiver::Wake;

// Plays a script of wake-ups; runs `between` before each one after the first.
struct ScriptedWait {
  std::vector<Wake> wakes;
  std::function<void(size_t)> before;
  size_t calls = 0;
  std::vector<std::chrono::seconds> periods;
  sync::LoopWait fn() {
    return [this](std::chrono::seconds period, sync::ShutdownReceiver&) {
      periods.push_back(period);
      if (before) before(calls);
      return wakes.at(calls++);
    };
  }
};

TEST_F(SyncTest, LoopRunsResyncAtOnceAndCyclesAfterEachPeriod) {
  sign_in();
  auto id = completed_meeting();
  storage::mark_meeting_synced(db(), storage::get_meeting_detail(db(), id)->uuid);
  auto [tx, rx] = common::Watch<bool>::create(false);
  ScriptedWait wait;
  wait.wakes = {Wake::TimedOut, Wake::TimedOut, Wake::Changed};
  size_t pushes_before_first_wait = 0;
  wait.before = [&](size_t call) {
    if (call == 0) pushes_before_first_wait = service_.pushed_meetings().size();
    if (call == 2) tx.send(true);
  };
  LogCapture logs;
  sync::run_sync_loop(db(), 60, rx, wait.fn());
  EXPECT_EQ(pushes_before_first_wait, 0u);
  EXPECT_EQ(state("full_resync_v1"), "done");
  EXPECT_EQ(service_.pushed_meetings().size(), 1u);  // backfilled by the first cycle, pushed once
  EXPECT_EQ(wait.periods, (std::vector<std::chrono::seconds>(3, std::chrono::seconds(60))));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Sync drain completed"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Sync loop shutting down"));
  EXPECT_TRUE(state("last_sync"));
}

TEST_F(SyncTest, CycleWithoutAccountDoesNothingSilently) {
  completed_meeting();
  LogCapture logs;
  sync::run_sync_cycle(db());
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(queue().empty());
  EXPECT_TRUE(logs.find(log::Level::Info, "").empty());
}

TEST_F(SyncTest, CycleOutcomesInSyncState) {
  sign_in();
  // Empty queue: nothing changes.
  storage::set_sync_state(db(), "last_sync_error", "earlier");
  sync::run_sync_cycle(db());
  EXPECT_EQ(state("last_sync"), std::nullopt);
  EXPECT_EQ(state("last_sync_error"), "earlier");

  // A refused token during the push: the message and the revocation mark.
  storage::enqueue_sync_entry(db(), "daily_note", "d", "upsert", "{}");
  service_.script("POST", "/api/daily-notes", {ScriptedResponse::text(401, "")});
  sync::run_sync_cycle(db());
  EXPECT_EQ(state("last_sync_error"), "Token expired during sync");
  EXPECT_EQ(state("session_revoked"), "true");

  // A later successful push sets last_sync and clears the error and the mark: the service
  // took the token again.
  sync::run_sync_cycle(db());
  EXPECT_TRUE(state("last_sync"));
  EXPECT_EQ(state("last_sync_error"), std::nullopt);
  EXPECT_EQ(state("session_revoked"), std::nullopt);

  // Any other failure stores its display text.
  storage::enqueue_sync_entry(db(), "daily_note", "d", "upsert", "{}");
  service_.script("GET", "/api/auth/me", {ScriptedResponse::text(500, "x")});
  sync::run_sync_cycle(db());
  EXPECT_EQ(state("last_sync_error"), "Server error (500): x");
}

TEST_F(SyncTest, RevokedMarkClearsOnceTheServiceTakesTheTokenAgain) {
  sign_in();
  // Nothing queued: the cycle's token check alone meets a refused refresh.
  service_.script("GET", "/api/auth/me", {ScriptedResponse::text(401, "")});
  service_.script("POST", "/api/auth/refresh", {ScriptedResponse::text(401, "")});
  sync::run_sync_cycle(db());
  EXPECT_EQ(state("session_revoked"), "true");

  // A check that got no answer proves nothing: the stored token is used optimistically and
  // the mark stays.
  ScriptedResponse cut = ScriptedResponse::json(200, "{}");
  cut.cut_connection = true;
  service_.script("GET", "/api/auth/me", {cut});
  sync::run_sync_cycle(db());
  EXPECT_EQ(state("session_revoked"), "true");

  // The next check is accepted, though the cycle has still nothing to push.
  sync::run_sync_cycle(db());
  EXPECT_EQ(state("session_revoked"), std::nullopt);
  EXPECT_TRUE(queue().empty());
}

TEST_F(SyncTest, BackfillFailureStillPushes) {
  sign_in();
  storage::enqueue_sync_entry(db(), "daily_note", "d", "upsert", "{}");
  {
    auto conn = storage::lock_connection(db());
    ASSERT_TRUE(conn->execute_batch("ALTER TABLE meetings RENAME TO meetings_gone;"));
  }
  LogCapture logs;
  sync::run_sync_cycle(db());
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Backfill check failed"));
  EXPECT_EQ(service_.daily_notes().size(), 1u);
}

TEST_F(SyncTest, SpawnedThreadIsNamedAndStopsOnSignal) {
  auto [tx, rx] = common::Watch<bool>::create(false);
  std::string name;
  auto wait = [&](std::chrono::seconds period, sync::ShutdownReceiver& r) {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    return r.wait_for(period);
  };
  auto thread = sync::spawn_sync_loop(db_, 3600, std::move(rx), wait);
  ASSERT_TRUE(thread);
  tx.send(true);
  thread->join();
  EXPECT_EQ(name, "sync-loop");
}

}  // namespace
}  // namespace tw::test
