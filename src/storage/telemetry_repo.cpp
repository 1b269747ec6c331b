// telemetry_events and telemetry_outbox.
#include "storage/telemetry_repo.hpp"

#include "common/log.hpp"
#include "storage/detail/try.hpp"
#include "storage/settings_repo.hpp"

#include <array>

namespace tw::storage {
namespace {

constexpr std::string_view kTelemetryRepoTarget = "tallywick_lib::storage::telemetry_repo";

constexpr std::array<std::string_view, 15> kEventNames = {
    "app_launched",        "app_crashed",        "meeting_recorded",          "transcription_completed",
    "transcription_failed", "recap_generated",   "recap_failed",              "auto_detect_triggered",
    "pipeline_completed",  "pipeline_failed",    "onboarding_started",        "onboarding_step_completed",
    "onboarding_dismissed", "feature_used",      "transcription_backend_used",
};

}  // namespace

std::string_view telemetry_event_name(TelemetryEvent event) { return kEventNames.at(static_cast<size_t>(event)); }

void record_telemetry_event(Database& db, TelemetryEvent event, std::optional<std::string_view> metadata) {
  auto setting = get_setting(db, "telemetry_enabled");
  if (!setting || !*setting) return;
  auto enabled = parse_json_bool(std::move(**setting));
  if (!enabled || !*enabled) return;
  if (auto r = insert_telemetry_event(db, event, metadata); !r)
    log::warn(kTelemetryRepoTarget, fmt::format("Failed to record telemetry event: {}", r.error().message()));
}

StorageResult<void> insert_telemetry_event(Database& db, TelemetryEvent event,
                                           std::optional<std::string_view> metadata) {
  auto conn = lock_connection(db);
  TW_TRY(conn->execute("INSERT INTO telemetry_events (event_type, metadata) VALUES (?1, ?2)",
                       telemetry_event_name(event), metadata));
  return {};
}

StorageResult<uint32_t> count_telemetry_events(sql::Connection& conn, std::string_view event_name) {
  TW_LET(auto n, conn.query_int64("SELECT COUNT(*) FROM telemetry_events WHERE event_type = ?1", event_name));
  return static_cast<uint32_t>(n);
}

StorageResult<records::TelemetryStats> load_telemetry_stats(Database& db) {
  auto conn = lock_connection(db);
  TW_LET(auto days, conn->query_int64("SELECT COUNT(DISTINCT date(created_at)) FROM telemetry_events "
                                      "WHERE event_type = 'app_launched'"));
  records::TelemetryStats stats;
  TW_LET(stats.total_meetings, count_telemetry_events(*conn, "meeting_recorded"));
  TW_LET(stats.total_transcriptions, count_telemetry_events(*conn, "transcription_completed"));
  TW_LET(stats.total_recaps, count_telemetry_events(*conn, "recap_generated"));
  TW_LET(stats.total_launches, count_telemetry_events(*conn, "app_launched"));
  stats.days_active = static_cast<uint32_t>(days);
  return stats;
}

StorageResult<void> insert_telemetry_outbox_event(Database& db, std::string_view event_id, std::string_view event_type,
                                                  std::optional<std::string_view> metadata,
                                                  std::optional<std::string_view> user_uuid,
                                                  std::string_view client_timestamp) {
  auto conn = lock_connection(db);
  TW_TRY(conn->execute("INSERT OR IGNORE INTO telemetry_outbox (event_id, event_type, metadata, user_uuid, "
                       "client_timestamp) VALUES (?1, ?2, ?3, ?4, ?5)",
                       event_id, event_type, metadata, user_uuid, client_timestamp));
  return {};
}

StorageResult<std::vector<TelemetryOutboxEntry>> list_telemetry_outbox_batch(Database& db, uint32_t limit) {
  auto conn = lock_connection(db);
  TW_LET(auto stmt, conn->prepare("SELECT event_id, event_type, metadata, user_uuid, client_timestamp, attempts "
                                  "FROM telemetry_outbox ORDER BY created_at ASC, rowid ASC LIMIT ?1"));
  TW_TRY(stmt.bind(1, static_cast<int64_t>(limit)));
  std::vector<TelemetryOutboxEntry> out;
  for (;;) {
    auto row = stmt.step();
    if (!row || !*row) break;
    auto id = stmt.get_text(0);
    auto type = stmt.get_text(1);
    auto metadata = stmt.get_opt_text(2);
    auto user = stmt.get_opt_text(3);
    auto ts = stmt.get_text(4);
    auto attempts = stmt.get_int64(5);
    if (!id || !type || !metadata || !user || !ts || !attempts) continue;
    out.push_back(TelemetryOutboxEntry{std::move(*id), std::move(*type), std::move(*metadata), std::move(*user),
                                       std::move(*ts), static_cast<uint32_t>(*attempts)});
  }
  return out;
}

StorageResult<void> mark_telemetry_outbox_attempt(Database& db, std::string_view event_id) {
  auto conn = lock_connection(db);
  TW_TRY(conn->execute("UPDATE telemetry_outbox SET attempts = attempts + 1 WHERE event_id = ?1", event_id));
  return {};
}

StorageResult<void> delete_telemetry_outbox_event(Database& db, std::string_view event_id) {
  auto conn = lock_connection(db);
  TW_TRY(conn->execute("DELETE FROM telemetry_outbox WHERE event_id = ?1", event_id));
  return {};
}

StorageResult<uint32_t> delete_exhausted_telemetry_outbox(Database& db, uint32_t attempt_limit) {
  auto conn = lock_connection(db);
  TW_LET(auto n, conn->execute("DELETE FROM telemetry_outbox WHERE attempts >= ?1", attempt_limit));
  return static_cast<uint32_t>(n);
}

StorageResult<uint32_t> cap_telemetry_outbox(Database& db, uint32_t max_rows) {
  auto conn = lock_connection(db);
  TW_LET(auto n, conn->execute("DELETE FROM telemetry_outbox WHERE event_id IN (SELECT event_id FROM telemetry_outbox "
                               "ORDER BY created_at ASC, rowid ASC "
                               "LIMIT max(0, (SELECT COUNT(*) FROM telemetry_outbox) - ?1))",
                               max_rows));
  return static_cast<uint32_t>(n);
}

}  // namespace tw::storage
