// Local usage events (kept on the device, counted for the usage statistics) and the
// durable outbox of events for the telemetry service.
#pragma once

#include "records/capture.hpp"
#include "storage/database.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::storage {

enum class TelemetryEvent : uint8_t {
  AppLaunched,
  AppCrashed,
  MeetingRecorded,
  TranscriptionCompleted,
  TranscriptionFailed,
  RecapGenerated,
  RecapFailed,
  AutoDetectTriggered,
  PipelineCompleted,
  PipelineFailed,
  OnboardingStarted,
  OnboardingStepCompleted,
  OnboardingDismissed,
  FeatureUsed,
  TranscriptionBackendUsed,
};

// The stored and transmitted name ("app_launched", ...).
std::string_view telemetry_event_name(TelemetryEvent event);

struct TelemetryOutboxEntry {
  std::string event_id;
  std::string event_type;
  std::optional<std::string> metadata;
  std::optional<std::string> user_uuid;
  std::string client_timestamp;
  uint32_t attempts = 0;

  bool operator==(const TelemetryOutboxEntry&) const = default;
};

// Records the event only while the `telemetry_enabled` row holds JSON true; never fails
// (a failed insert is logged).
void record_telemetry_event(Database& db, TelemetryEvent event, std::optional<std::string_view> metadata);
StorageResult<void> insert_telemetry_event(Database& db, TelemetryEvent event,
                                           std::optional<std::string_view> metadata);
// On a connection the caller already holds.
StorageResult<uint32_t> count_telemetry_events(sql::Connection& conn, std::string_view event_name);
StorageResult<records::TelemetryStats> load_telemetry_stats(Database& db);

// Outbox.
StorageResult<void> insert_telemetry_outbox_event(Database& db, std::string_view event_id, std::string_view event_type,
                                                  std::optional<std::string_view> metadata,
                                                  std::optional<std::string_view> user_uuid,
                                                  std::string_view client_timestamp);
// Oldest first (by created_at, then by insertion order), at most `limit`.
StorageResult<std::vector<TelemetryOutboxEntry>> list_telemetry_outbox_batch(Database& db, uint32_t limit);
StorageResult<void> mark_telemetry_outbox_attempt(Database& db, std::string_view event_id);
StorageResult<void> delete_telemetry_outbox_event(Database& db, std::string_view event_id);
StorageResult<uint32_t> delete_exhausted_telemetry_outbox(Database& db, uint32_t attempt_limit);
// Deletes the oldest rows beyond `max_rows`; returns how many went.
StorageResult<uint32_t> cap_telemetry_outbox(Database& db, uint32_t max_rows);

}  // namespace tw::storage
