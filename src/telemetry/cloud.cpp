// Telemetry outbox delivery.
#include "telemetry/cloud.hpp"

#include "common/log.hpp"
#include "net/proxy.hpp"
#include "net/service_address.hpp"
#include "records/json.hpp"
#include "storage/meetings.hpp"
#include "storage/sync_repo.hpp"

#include <map>
#include <thread>

namespace tw::telemetry {
namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "tallywick_lib::telemetry::cloud";

std::optional<std::string> stored_user_uuid(storage::Database& db) {
  auto account = storage::get_sync_state(db, "account");
  if (!account || !*account) return std::nullopt;
  auto parsed = json::parse(**account, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  auto it = parsed.find("uuid");
  if (it == parsed.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

CloudTelemetry new_cloud_telemetry(storage::DatabasePtr db, std::string device_id, std::string base_url,
                                   std::string app_token) {
  return CloudTelemetry{std::move(device_id), std::string(kAppVersion), std::move(base_url), std::move(app_token),
                        std::move(db)};
}

void enqueue_cloud_event(const CloudTelemetry& t, storage::TelemetryEvent event, std::optional<std::string> metadata) {
  const std::string event_id = storage::new_uuid_string();
  const std::string client_time = records::format_rfc3339(records::utc_now());
  auto user = stored_user_uuid(*t.db);
  auto inserted = storage::insert_telemetry_outbox_event(
      *t.db, event_id, storage::telemetry_event_name(event),
      metadata ? std::optional<std::string_view>(*metadata) : std::nullopt,
      user ? std::optional<std::string_view>(*user) : std::nullopt, client_time);
  if (!inserted) {
    log::debug(kTarget, fmt::format("Failed to enqueue cloud telemetry: {}", inserted.error().message()));
    return;
  }
  (void)storage::cap_telemetry_outbox(*t.db, kOutboxLimit);
}

json build_telemetry_events(const std::vector<storage::TelemetryOutboxEntry>& rows) {
  json events = json::array();
  for (const auto& r : rows) {
    events.push_back(json{{"eventId", r.event_id},
                          {"metadata", r.metadata ? json(*r.metadata) : json(nullptr)},
                          {"timestamp", r.client_timestamp},
                          {"type", r.event_type}});
  }
  return events;
}

void flush_telemetry_outbox(const CloudTelemetry& t) {
  auto rows = storage::list_telemetry_outbox_batch(*t.db, kFlushBatchSize);
  if (!rows) {
    log::debug(kTarget, fmt::format("Telemetry outbox read failed: {}", rows.error().message()));
    return;
  }
  if (rows->empty()) return;

  // No redirect is followed: the application token goes to the configured address only.
  auto client = net::choose_http_proxy(std::nullopt).timeout(kRequestTimeout).max_redirects(0).build();
  if (!client) {
    log::debug(kTarget, fmt::format("Failed to build telemetry HTTP client: {}", client.error().chain()));
    return;
  }
  const std::string endpoint = t.base_url + "/api/telemetry";

  // Rows without an account form one group of their own (the empty optional).
  std::map<std::optional<std::string>, std::vector<storage::TelemetryOutboxEntry>> groups;
  for (auto& r : *rows) groups[r.user_uuid].push_back(std::move(r));

  for (const auto& [user, group] : groups) {
    json batch = json::object();
    batch["appVersion"] = t.app_version;
    batch["deviceId"] = t.device_id;
    batch["events"] = build_telemetry_events(group);
    batch["userUuid"] = user ? json(*user) : json(nullptr);

    int status = 0;
    std::string failure;
    if (auto ok = net::check_service_address(endpoint); !ok) {
      failure = ok.error();
    } else {
      auto request = net::Request::post(endpoint);
      request.sensitive_header("x-ostrevin-app-token", t.app_token);
      request.json_text(records::write_value(batch));
      auto reply = client->send(request);
      if (reply) status = reply->status; else failure = reply.error().chain();
    }

    const bool accepted = status >= 200 && status <= 299;
    if (status == 0) {
      log::debug(kTarget, fmt::format("Cloud telemetry send failed: {}", failure));
    } else if (!accepted) {
      log::debug(kTarget, "Cloud telemetry rejected", {{"status", status}});
    }
    for (const auto& r : group) {
      if (accepted) {
        (void)storage::delete_telemetry_outbox_event(*t.db, r.event_id);
      } else {
        (void)storage::mark_telemetry_outbox_attempt(*t.db, r.event_id);
      }
    }
    if (accepted) log::debug(kTarget, "Cloud telemetry flushed", {{"count", group.size()}});
  }

  if (auto pruned = storage::delete_exhausted_telemetry_outbox(*t.db, kAttemptLimit); pruned && *pruned > 0)
    log::debug(kTarget, "Pruned telemetry rows exceeding retries", {{"pruned", *pruned}});
}

void telemetry_upload_loop(CloudTelemetry t, ShutdownReceiver shutdown, LoopClock clock) {
  if (!clock.now) clock.now = [] { return std::chrono::steady_clock::now(); };
  if (!clock.wait) {
    clock.wait = [](std::chrono::steady_clock::duration d, ShutdownReceiver& rx) { return rx.wait_for(d); };
  }
  auto next_tick = clock.now();
  for (;;) {
    auto remaining = next_tick - clock.now();
    ShutdownReceiver::Wake woke = ShutdownReceiver::Wake::TimedOut;
    // A due (or overdue) tick fires at once, unless the signal is already waiting.
    if (remaining > std::chrono::steady_clock::duration::zero() || shutdown.ready()) woke = clock.wait(remaining, shutdown);
    if (woke != ShutdownReceiver::Wake::TimedOut) {
      flush_telemetry_outbox(t);
      return;
    }
    flush_telemetry_outbox(t);
    next_tick += kFlushPeriod;
  }
}

ShutdownSender spawn_telemetry_upload_loop(CloudTelemetry t, std::function<void(std::function<void()>)> spawn) {
  auto [tx, rx] = common::Watch<bool>::create(false);
  auto task = [t = std::move(t), rx = std::move(rx)]() mutable { telemetry_upload_loop(std::move(t), std::move(rx)); };
  if (spawn) {
    spawn(std::move(task));
  } else {
    std::thread(std::move(task)).detach();
  }
  return std::move(tx);
}

}  // namespace tw::telemetry
