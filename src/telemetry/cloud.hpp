// The telemetry sender: usage events go to a durable outbox first and are delivered in
// batches of 50, once a minute, to the maker's telemetry endpoint.
#pragma once

#include "common/watch.hpp"
#include "storage/database.hpp"
#include "storage/telemetry_repo.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tw::telemetry {

inline constexpr std::string_view kAppVersion = "0.1.2";
inline constexpr uint32_t kFlushBatchSize = 50;
inline constexpr uint32_t kAttemptLimit = 5;
inline constexpr uint32_t kOutboxLimit = 10'000;
inline constexpr auto kFlushPeriod = std::chrono::seconds(60);
inline constexpr auto kRequestTimeout = std::chrono::seconds(10);

struct CloudTelemetry {
  std::string device_id;
  std::string app_version;
  std::string base_url;
  // The application token sent in "x-ostrevin-app-token" (a configuration value).
  std::string app_token;
  storage::DatabasePtr db;
};

using ShutdownReceiver = common::Watch<bool>::Receiver;
using ShutdownSender = common::Watch<bool>::Sender;

CloudTelemetry new_cloud_telemetry(storage::DatabasePtr db, std::string device_id, std::string base_url,
                                   std::string app_token);

// Writes one outbox row (and caps the outbox at 10,000 rows); never fails.
void enqueue_cloud_event(const CloudTelemetry& t, storage::TelemetryEvent event,
                         std::optional<std::string> metadata = std::nullopt);

// One delivery pass: up to 50 rows, one request per user uuid, then the prune.
void flush_telemetry_outbox(const CloudTelemetry& t);

nlohmann::json build_telemetry_events(const std::vector<storage::TelemetryOutboxEntry>& rows);

// How the loop waits for its next tick; tests replace it to run in simulated time.
struct LoopClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<ShutdownReceiver::Wake(std::chrono::steady_clock::duration, ShutdownReceiver&)> wait;
};

// Ticks every 60 s (the first at once; a tick missed during a flush fires right after it);
// on the shutdown signal (or when its sender is dropped) flushes once more and returns.
void telemetry_upload_loop(CloudTelemetry t, ShutdownReceiver shutdown, LoopClock clock = {});

// Creates the shutdown signal, hands the loop to `spawn` (a task of the runtime) and returns
// the signal's sending end. Without `spawn` the loop gets a detached thread of its own.
ShutdownSender spawn_telemetry_upload_loop(CloudTelemetry t,
                                           std::function<void(std::function<void()>)> spawn = {});

}  // namespace tw::telemetry
