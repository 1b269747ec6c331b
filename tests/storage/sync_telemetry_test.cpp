// Sync queue and state (protected tokens, failures reported), synced markers, local usage
// events and the telemetry outbox.
#include "storage/meetings.hpp"
#include "storage/settings_repo.hpp"
#include "storage/sync_repo.hpp"
#include "storage/sync_tokens.hpp"
#include "storage/telemetry_repo.hpp"
#include "support/storage_fixture.hpp"

namespace tw::test {
namespace {

using storage::TelemetryEvent;

class SyncTest : public StorageTest {};

TEST_F(SyncTest, TokensAreStoredProtectedOtherKeysInTheClear) {
  EXPECT_EQ(storage::get_sync_state(db(), "access_token").value(), std::nullopt);
  ASSERT_TRUE(storage::set_sync_state(db(), "access_token", "tok-123"));
  auto stored = scalar_text("SELECT value FROM sync_state WHERE key = 'access_token'").value();
  EXPECT_TRUE(stored.starts_with("dpapi:"));
  EXPECT_EQ(stored.find("tok-123"), std::string::npos);
  EXPECT_EQ(storage::get_sync_state(db(), "access_token").value(), "tok-123");
  for (auto key : {"account", "last_sync", "Access_Token"}) {
    ASSERT_TRUE(storage::set_sync_state(db(), key, "tok-123"));
    EXPECT_EQ(scalar_text(fmt::format("SELECT value FROM sync_state WHERE key = '{}'", key)), "tok-123") << key;
  }
  ASSERT_TRUE(storage::set_sync_state(db(), "account", "second"));
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM sync_state WHERE key = 'account'"), 1);
  EXPECT_EQ(storage::get_sync_state(db(), "account").value(), "second");
  // A plain token from before protection reads unchanged.
  exec("UPDATE sync_state SET value = 'plain-refresh' WHERE key = 'access_token'");
  EXPECT_EQ(storage::get_sync_state(db(), "access_token").value(), "plain-refresh");
  ASSERT_TRUE(storage::delete_sync_state_key(db(), "access_token"));
  ASSERT_TRUE(storage::delete_sync_state_key(db(), "access_token"));
  EXPECT_EQ(storage::get_sync_state(db(), "access_token").value(), std::nullopt);
}

TEST_F(SyncTest, UnreadableTokensAndDatabaseFailuresAreErrors) {
  ASSERT_TRUE(storage::set_sync_state(db(), "refresh_token", "r"));
  {
    platform::secrets::ScopedKeyFile other(dir_ / "other.key");
    auto r = storage::get_sync_state(db(), "refresh_token");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("Storage I/O error: DPAPI decryption failed: "));
  }
  exec("UPDATE sync_state SET value = 'dpapi:abc' WHERE key = 'refresh_token'");
  EXPECT_TRUE(
      storage::get_sync_state(db(), "refresh_token").error().message().starts_with("Storage I/O error: DPAPI decode"));
  // A database failure is not "absent".
  exec("DROP TABLE sync_state");
  auto r = storage::get_sync_state(db(), "account");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Database error: no such table: sync_state");
}

TEST_F(SyncTest, QueueKeepsOrderWithinOneSecondAndPrunesExhaustedEntries) {
  for (int i = 0; i < 25; ++i)
    ASSERT_TRUE(storage::enqueue_sync_entry(db(), "meeting", fmt::format("u{}", i), "upsert", "{}"));
  exec("UPDATE sync_queue SET created_at = '2024-01-01 00:00:00'");
  exec("UPDATE sync_queue SET created_at = '2023-12-31 00:00:00' WHERE entity_uuid = 'u24'");
  EXPECT_TRUE(storage::list_pending_sync_entries(db(), 0)->empty());
  auto batch = storage::list_pending_sync_entries(db(), 20).value();
  ASSERT_EQ(batch.size(), 20u);
  EXPECT_EQ(batch[0].entity_uuid, "u24");
  for (int i = 1; i < 20; ++i) EXPECT_EQ(batch[i].entity_uuid, fmt::format("u{}", i - 1));
  EXPECT_EQ(batch[1].last_error, std::nullopt);

  for (int n = 0; n < 5; ++n) ASSERT_TRUE(storage::record_sync_failure(db(), batch[1].id, "HTTP 500"));
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(storage::record_sync_failure(db(), batch[2].id, "HTTP 500"));
  auto again = storage::list_pending_sync_entries(db(), 3).value();
  EXPECT_EQ(again[1].attempts, 5u);
  EXPECT_EQ(again[1].last_error, "HTTP 500");
  EXPECT_EQ(storage::delete_exhausted_sync_entries(db(), 5).value(), 1u);
  ASSERT_TRUE(storage::delete_sync_entry(db(), batch[0].id));
  ASSERT_TRUE(storage::delete_sync_entry(db(), 99999));
  EXPECT_EQ(storage::count_sync_queue(db()).value(), 23u);
}

TEST_F(SyncTest, SyncedMarkersAndReset) {
  auto done = storage::create_meeting(db(), "done", "2024-01-01T00:00:00Z").value();
  auto done2 = storage::create_meeting(db(), "done2", "2023-01-01T00:00:00Z").value();
  auto other = storage::create_meeting(db(), "other", "2024-01-01T00:00:00Z").value();
  exec(fmt::format("UPDATE meetings SET status = 'completed' WHERE id IN ({}, {});"
                   "UPDATE meetings SET status = 'Completed' WHERE id = {};",
                   done, done2, other));
  EXPECT_EQ(storage::list_unsynced_meeting_ids(db(), 10).value(), (std::vector<int64_t>{done, done2}));
  auto uuid = *scalar_text(fmt::format("SELECT uuid FROM meetings WHERE id = {}", done));
  ASSERT_TRUE(storage::mark_meeting_synced(db(), uuid));
  ASSERT_TRUE(storage::mark_meeting_synced(db(), "no-such-uuid"));
  EXPECT_EQ(storage::list_unsynced_meeting_ids(db(), 10).value(), std::vector<int64_t>{done2});
  EXPECT_EQ(storage::query_meeting_id_by_uuid(db(), uuid).value(), done);
  EXPECT_EQ(storage::query_meeting_id_by_uuid(db(), "nope").error().message(),
            "Database error: Query returned no rows");
  ASSERT_TRUE(storage::mark_meeting_unsynced(db(), done));
  ASSERT_TRUE(storage::mark_meeting_unsynced(db(), 9999));
  ASSERT_TRUE(storage::mark_meeting_synced(db(), uuid));
  EXPECT_EQ(storage::mark_completed_meetings_unsynced(db()).value(), 2u);

  exec("UPDATE meetings SET synced_at = datetime('now')");
  ASSERT_TRUE(storage::set_sync_state(db(), "full_resync_v1", "done"));
  ASSERT_TRUE(storage::enqueue_sync_entry(db(), "daily_note", "2024-01-01", "upsert", "{}"));
  ASSERT_TRUE(storage::reset_sync_state(db()));
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM sync_state"), 0);
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM sync_queue"), 0);
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM meetings WHERE synced_at IS NOT NULL"), 0);
}

TEST_F(SyncTest, TokenPairIsWrittenProtectedAsOneUnit) {
  ASSERT_TRUE(storage::set_sync_tokens(db(), "acc-1", "ref-1"));
  EXPECT_EQ(storage::get_sync_state(db(), "access_token").value(), "acc-1");
  EXPECT_EQ(storage::get_sync_state(db(), "refresh_token").value(), "ref-1");
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM sync_state WHERE value LIKE 'dpapi:%'"), 2);
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON sync_state WHEN NEW.key = 'refresh_token' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  ASSERT_FALSE(storage::set_sync_tokens(db(), "acc-2", "ref-2").has_value());
  EXPECT_EQ(storage::get_sync_state(db(), "access_token").value(), "acc-1");
}

class TelemetryTest : public StorageTest {};

TEST_F(TelemetryTest, LocalEventsAreRecordedOnlyWhileAllowed) {
  storage::record_telemetry_event(db(), TelemetryEvent::AppLaunched, std::nullopt);
  for (auto value : {"false", "\"true\"", "1"}) {
    ASSERT_TRUE(storage::set_setting(db(), "telemetry_enabled", value));
    storage::record_telemetry_event(db(), TelemetryEvent::AppLaunched, std::nullopt);
  }
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM telemetry_events"), 0);
  ASSERT_TRUE(storage::set_setting(db(), "telemetry_enabled", "true"));
  storage::record_telemetry_event(db(), TelemetryEvent::TranscriptionBackendUsed, "whisper");
  EXPECT_EQ(scalar_text("SELECT event_type || ':' || metadata FROM telemetry_events"),
            "transcription_backend_used:whisper");
  exec("DROP TABLE telemetry_events");
  LogCapture logs;
  storage::record_telemetry_event(db(), TelemetryEvent::AppLaunched, std::nullopt);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Failed to record telemetry event: Database error: no such table"));
}

TEST_F(TelemetryTest, StatisticsCountEventsAndLaunchDays) {
  EXPECT_EQ(storage::load_telemetry_stats(db()).value(), records::TelemetryStats{});
  for (auto e : {TelemetryEvent::AppLaunched, TelemetryEvent::AppLaunched, TelemetryEvent::AppLaunched,
                 TelemetryEvent::MeetingRecorded, TelemetryEvent::TranscriptionCompleted,
                 TelemetryEvent::RecapGenerated, TelemetryEvent::RecapGenerated})
    ASSERT_TRUE(storage::insert_telemetry_event(db(), e, e == TelemetryEvent::AppLaunched ? "meta" : "x"));
  exec("UPDATE telemetry_events SET created_at = '2024-01-01 10:00:00' WHERE id = 1;"
       "UPDATE telemetry_events SET created_at = '2024-01-01 23:00:00' WHERE id = 2;"
       "UPDATE telemetry_events SET created_at = '2024-01-02 01:00:00' WHERE id = 3;");
  auto s = storage::load_telemetry_stats(db()).value();
  EXPECT_EQ(s.total_launches, 3u);
  EXPECT_EQ(s.days_active, 2u);
  EXPECT_EQ(s.total_meetings, 1u);
  EXPECT_EQ(s.total_transcriptions, 1u);
  EXPECT_EQ(s.total_recaps, 2u);
  EXPECT_EQ(storage::telemetry_event_name(TelemetryEvent::OnboardingStepCompleted), "onboarding_step_completed");
}

TEST_F(TelemetryTest, OutboxBatchesCapsAndPrunes) {
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(storage::insert_telemetry_outbox_event(db(), fmt::format("e{:02}", i), "app_launched",
                                                       std::nullopt, i % 2 ? std::optional<std::string_view>("u")
                                                                           : std::nullopt,
                                                       "2024-01-01T00:00:00Z"));
  ASSERT_TRUE(storage::insert_telemetry_outbox_event(db(), "e00", "other", "m", "u", "later"));
  EXPECT_EQ(scalar_text("SELECT event_type FROM telemetry_outbox WHERE event_id = 'e00'"), "app_launched");
  exec("UPDATE telemetry_outbox SET created_at = '2024-01-01 00:00:00'");
  auto batch = storage::list_telemetry_outbox_batch(db(), 50).value();
  ASSERT_EQ(batch.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(batch[i].event_id, fmt::format("e{:02}", i));
  EXPECT_EQ(batch[1].user_uuid, "u");
  EXPECT_EQ(batch[0].metadata, std::nullopt);

  for (int n = 0; n < 5; ++n) ASSERT_TRUE(storage::mark_telemetry_outbox_attempt(db(), "e01"));
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(storage::mark_telemetry_outbox_attempt(db(), "e02"));
  ASSERT_TRUE(storage::mark_telemetry_outbox_attempt(db(), "missing"));
  EXPECT_EQ(storage::delete_exhausted_telemetry_outbox(db(), 5).value(), 1u);
  ASSERT_TRUE(storage::delete_telemetry_outbox_event(db(), "e03"));
  ASSERT_TRUE(storage::delete_telemetry_outbox_event(db(), "missing"));
  EXPECT_EQ(storage::cap_telemetry_outbox(db(), 100).value(), 0u);
  EXPECT_EQ(storage::cap_telemetry_outbox(db(), 55).value(), 3u);  // 58 rows: the 3 oldest go
  EXPECT_EQ(scalar_text("SELECT MIN(event_id) FROM telemetry_outbox"), "e05");
  EXPECT_EQ(storage::cap_telemetry_outbox(db(), 0).value(), 55u);
}

}  // namespace
}  // namespace tw::test
