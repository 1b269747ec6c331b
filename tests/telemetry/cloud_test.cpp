// Telemetry sender: enqueue with the user uuid, batches per user, outcomes, prune, cap and
// the upload loop's ticks in simulated time.
#include "telemetry/cloud.hpp"

#include "storage/telemetry_repo.hpp"
#include "sync_fixture.hpp"

namespace tw::test {
namespace {

using nlohmann::json;
using storage::TelemetryEvent;

class TelemetryTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    service_.set_app_token("app-token-1");
    t_ = telemetry::new_cloud_telemetry(db_, "dev-1", service_.proxy_base(), "app-token-1");
  }
  std::vector<storage::TelemetryOutboxEntry> outbox() {
    auto rows = storage::list_telemetry_outbox_batch(db(), 100000);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<storage::TelemetryOutboxEntry>{};
  }
  void set_account(const std::string& uuid) {
    storage::set_sync_state(db(), "account", R"({"uuid":")" + uuid + R"(","email":"e","name":"n","picture":null})");
  }
  telemetry::CloudTelemetry t_;
};

TEST_F(TelemetryTest, EnqueueFillsTheRow) {
  telemetry::enqueue_cloud_event(t_, TelemetryEvent::AppLaunched);
  set_account("u-1");
  telemetry::enqueue_cloud_event(t_, TelemetryEvent::FeatureUsed, R"({"k":1})");
  storage::set_sync_state(db(), "account", R"({"email":"no uuid"})");
  telemetry::enqueue_cloud_event(t_, TelemetryEvent::AppLaunched);
  auto rows = outbox();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].event_type, "app_launched");
  EXPECT_EQ(rows[0].user_uuid, std::nullopt);
  EXPECT_EQ(rows[0].event_id.size(), 36u);
  EXPECT_TRUE(rows[0].client_timestamp.ends_with("Z"));
  EXPECT_EQ(rows[1].user_uuid, "u-1");
  EXPECT_EQ(rows[1].metadata, R"({"k":1})");
  EXPECT_EQ(rows[2].user_uuid, std::nullopt);
  EXPECT_EQ(t_.app_version, "0.1.2");
}

TEST_F(TelemetryTest, FlushSendsOneBatchPerUserAndDeletesAccepted) {
  telemetry::enqueue_cloud_event(t_, TelemetryEvent::AppLaunched);
  set_account("u-1");
  telemetry::enqueue_cloud_event(t_, TelemetryEvent::AppLaunched, "meta text");
  set_account("u-2");
  telemetry::enqueue_cloud_event(t_, TelemetryEvent::AppLaunched);
  telemetry::flush_telemetry_outbox(t_);
  auto batches = service_.telemetry_batches();
  ASSERT_EQ(batches.size(), 3u);
  std::set<std::string> users;
  for (const auto& b : batches) {
    users.insert(b["userUuid"].is_null() ? "null" : b["userUuid"].get<std::string>());
    EXPECT_EQ(b["deviceId"], "dev-1");
    EXPECT_EQ(b["appVersion"], "0.1.2");
    if (b["userUuid"] == "u-1") EXPECT_EQ(b["events"][0]["metadata"], "meta text");
    if (b["userUuid"].is_null()) EXPECT_TRUE(b["events"][0]["metadata"].is_null());
  }
  EXPECT_EQ(users, (std::set<std::string>{"null", "u-1", "u-2"}));
  EXPECT_TRUE(outbox().empty());
  const auto req = service_.requests_to("/api/telemetry").at(0);
  EXPECT_EQ(req.header("x-ostrevin-app-token"), "app-token-1");
  EXPECT_FALSE(req.header("Authorization"));
  // Members in ascending order of their names.
  EXPECT_TRUE(req.body.starts_with(R"({"appVersion":"0.1.2","deviceId":"dev-1","events":[{"eventId":)")) << req.body;
}

TEST_F(TelemetryTest, FiftyPerFlushOldestFirst) {
  for (int i = 0; i < 60; ++i) telemetry::enqueue_cloud_event(t_, TelemetryEvent::AppLaunched, std::to_string(i));
  telemetry::flush_telemetry_outbox(t_);
  auto first = service_.telemetry_batches();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0]["events"].size(), 50u);
  EXPECT_EQ(first[0]["events"][0]["metadata"], "0");
  telemetry::flush_telemetry_outbox(t_);
  EXPECT_EQ(service_.telemetry_batches().at(1)["events"].size(), 10u);
}

TEST_F(TelemetryTest, RejectedRowsGainAttemptsAndArePrunedAtFive) {
  telemetry::enqueue_cloud_event(t_, TelemetryEvent::AppLaunched);
  service_.script("POST", "/api/telemetry", std::vector<ScriptedResponse>(5, ScriptedResponse::text(503, "busy")));
  LogCapture logs;
  for (int i = 1; i <= 4; ++i) {
    telemetry::flush_telemetry_outbox(t_);
    ASSERT_EQ(outbox().size(), 1u);
    EXPECT_EQ(outbox()[0].attempts, static_cast<uint32_t>(i));
  }
  EXPECT_EQ(logs.find(log::Level::Debug, "Cloud telemetry rejected").at(0).field("status"), "503");
  telemetry::flush_telemetry_outbox(t_);
  EXPECT_TRUE(outbox().empty());
  EXPECT_EQ(logs.find(log::Level::Debug, "Pruned telemetry rows exceeding retries").at(0).field("pruned"), "1");
}

TEST_F(TelemetryTest, NoAnswerCountsAnAttemptAndEmptyOutboxSendsNothing) {
  telemetry::flush_telemetry_outbox(t_);
  EXPECT_TRUE(service_.requests().empty());
  auto offline = telemetry::new_cloud_telemetry(db_, "dev-1",
                                                "http://127.0.0.1:" + std::to_string(unused_loopback_port()), "t");
  telemetry::enqueue_cloud_event(offline, TelemetryEvent::AppLaunched);
  LogCapture logs;
  telemetry::flush_telemetry_outbox(offline);
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Cloud telemetry send failed: "));
  EXPECT_EQ(outbox().at(0).attempts, 1u);
}

TEST_F(TelemetryTest, OutboxIsCappedAtTenThousand) {
  {
    auto conn = storage::lock_connection(db());
    ASSERT_TRUE(conn->execute_batch(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
        "INSERT INTO telemetry_outbox (event_id, event_type, client_timestamp, created_at) "
        "SELECT 'old-' || i, 'app_launched', 't', datetime('now', '-1 day', '+' || i || ' seconds') FROM n;"));
  }
  telemetry::enqueue_cloud_event(t_, TelemetryEvent::AppLaunched);
  auto rows = outbox();
  ASSERT_EQ(rows.size(), 10000u);
  EXPECT_EQ(rows.front().event_id, "old-2");
  EXPECT_FALSE(rows.back().event_id.starts_with("old-"));
}

TEST_F(TelemetryTest, LoopTicksAtOnceThenEveryMinuteAndFlushesOnShutdown) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point now{};
  std::vector<Clock::duration> waits;
  int flushes_seen = 0;
  auto [tx, rx] = common::Watch<bool>::create(false);
  telemetry::LoopClock clock;
  clock.now = [&] { return now; };
  clock.wait = [&](Clock::duration d, telemetry::ShutdownReceiver& r) {
    waits.push_back(d);
    flushes_seen = static_cast<int>(service_.requests_to("/api/telemetry").size());
    if (waits.size() == 3) {
      telemetry::enqueue_cloud_event(t_, TelemetryEvent::AppLaunched);
      tx.send(true);
      return r.wait_for(std::chrono::seconds(0));
    }
    telemetry::enqueue_cloud_event(t_, TelemetryEvent::AppLaunched);
    now += d;
    return telemetry::ShutdownReceiver::Wake::TimedOut;
  };
  telemetry::enqueue_cloud_event(t_, TelemetryEvent::AppLaunched);
  telemetry::telemetry_upload_loop(t_, std::move(rx), clock);
  // The first tick was due at once, then one every 60 s; the signal brought one last flush.
  EXPECT_EQ(waits.at(0), std::chrono::seconds(60));
  EXPECT_EQ(waits.at(1), std::chrono::seconds(60));
  EXPECT_EQ(service_.requests_to("/api/telemetry").size(), 4u);
  EXPECT_TRUE(outbox().empty());
  (void)flushes_seen;
}

TEST_F(TelemetryTest, RedirectIsARejectionNotFollowed) {
  FakeHttpServer elsewhere;
  elsewhere.redirect_unscripted(200, "");
  service_.script("POST", "/api/telemetry", {ScriptedResponse::redirect(307, elsewhere.url("/api/telemetry"))});
  telemetry::enqueue_cloud_event(t_, TelemetryEvent::AppLaunched);
  LogCapture logs;
  telemetry::flush_telemetry_outbox(t_);
  auto rejected = logs.find(log::Level::Debug, "Cloud telemetry rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].field("status"), "307");
  EXPECT_EQ(outbox().at(0).attempts, 1u);
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

}  // namespace
}  // namespace tw::test
