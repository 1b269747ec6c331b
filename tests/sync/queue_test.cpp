// Sync queue push: batch order and size, per-entry outcomes, the auth stop, offline
// behaviour and the prune.
#include "sync/queue.hpp"

#include "records/json.hpp"
#include "storage/meetings.hpp"
#include "sync/changes.hpp"
#include "sync/loop.hpp"
#include "sync/pull.hpp"

#include <thread>

#include "sync_fixture.hpp"

namespace tw::test {
namespace {

using records::SyncError;

class PushTest : public SyncTest {
 protected:
  sync::SyncResult<uint32_t> push() {
    auto client = sync::new_sync_client();
    EXPECT_TRUE(client);
    return sync::drain_sync_queue(db(), *client);
  }
  int64_t enqueue(const char* type, const std::string& uuid, const char* op = "upsert", std::string payload = "{}") {
    auto id = storage::enqueue_sync_entry(db(), type, uuid, op, payload);
    EXPECT_TRUE(id);
    return *id;
  }
};

TEST_F(PushTest, NoTokenAndEmptyQueue) {
  enqueue("daily_note", "2026-01-01");
  auto r = push();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SyncError::Kind::NotLoggedIn);
  EXPECT_TRUE(service_.requests().empty());

  storage::delete_sync_entry(db(), queue()[0].id);
  sign_in();
  auto empty = push();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
  EXPECT_EQ(service_.requests().size(), 1u);  // the token check only
}

TEST_F(PushTest, BatchOfTwentyOldestFirstWithDispatchRules) {
  sign_in();
  for (int i = 0; i < 25; ++i) enqueue("daily_note", "2026-01-" + std::to_string(10 + i), "delete",
                                       R"({"content":"n)" + std::to_string(i) + R"(","date":"d"})");
  auto r = push();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 20u);
  auto notes = service_.daily_notes();
  ASSERT_EQ(notes.size(), 20u);
  EXPECT_EQ(notes.front()["content"], "n0");
  EXPECT_EQ(notes.back()["content"], "n19");
  EXPECT_EQ(queue().size(), 5u);
}

TEST_F(PushTest, EntityKindsAndMeetingMarks) {
  sign_in();
  auto id = completed_meeting();
  const auto uuid = storage::get_meeting_detail(db(), id)->uuid;
  auto payload = sync::build_meeting_sync_payload(db(), id);
  ASSERT_TRUE(payload);
  enqueue("meeting", uuid, "", records::write_value(*payload));
  enqueue("meeting", "gone-uuid", "delete");  // 404 counts as done
  enqueue("Meeting", "x");                    // unknown type (case differs)
  service_.allow_action_item("ai-1");
  enqueue("action_item", "ai-1", "upsert", R"({"status":"done"})");
  LogCapture logs;
  auto r = push();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 3u);
  EXPECT_TRUE(queue().empty());
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Unknown sync entity type, skipping"));
  ASSERT_EQ(service_.pushed_meetings().size(), 1u);
  EXPECT_EQ(service_.action_item_updates().at(0).second["status"], "done");
  EXPECT_EQ(service_.requests_to("/api/meetings/gone-uuid").at(0).method, "DELETE");
  EXPECT_TRUE(storage::list_unsynced_meeting_ids(db(), 10)->empty());
}

TEST_F(PushTest, AuthRefusalStopsTheBatchUnchanged) {
  sign_in();
  for (int i = 0; i < 5; ++i) enqueue("daily_note", "d" + std::to_string(i));
  service_.script("POST", "/api/daily-notes",
                  {ScriptedResponse::json(200, "{}"), ScriptedResponse::json(200, "{}"), ScriptedResponse::text(401, "")});
  auto r = push();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Auth failed: Token expired during sync");
  auto left = queue();
  ASSERT_EQ(left.size(), 3u);
  for (const auto& e : left) EXPECT_EQ(e.attempts, 0u);
}

TEST_F(PushTest, ServerRefusalIsRecordedAndTheBatchGoesOn) {
  sign_in();
  auto first = enqueue("daily_note", "d1");
  storage::record_sync_failure(db(), first, "x");
  storage::record_sync_failure(db(), first, "x");
  enqueue("daily_note", "d2");
  service_.script("POST", "/api/daily-notes", {ScriptedResponse::text(422, "bad note")});
  LogCapture logs;
  auto r = push();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  auto left = queue();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].attempts, 3u);
  EXPECT_EQ(left[0].last_error, "Server error (422): bad note");
  auto warn = logs.find(log::Level::Warn, "Sync entry failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("attempts"), "3");
  EXPECT_EQ(warn[0].target, "tallywick_lib::sync::queue");
}

TEST_F(PushTest, MeetingsReplyMustCountTheMeeting) {
  sign_in();
  struct Case {
    std::string body;
    bool accepted;
    std::string error;
  };
  const Case cases[] = {
      {R"({"synced":0,"errors":["bad title",3,"too big"]})", false, "Server error (200): Server synced 0/1: bad title; too big"},
      {"", false, "Server error (200): Server synced 0/1: "},
      {R"({"synced":-1})", false, "Server error (200): Server synced 0/1: "},
      {R"({"synced":1,"errors":["ignored"]})", true, ""},
  };
  for (const auto& c : cases) {
    enqueue("meeting", "m", "upsert", R"({"uuid":"m"})");
    service_.script("POST", "/api/meetings/sync", {ScriptedResponse::json(200, c.body)});
    auto r = push();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.accepted ? 1u : 0u) << c.body;
    auto left = queue();
    if (c.accepted) {
      EXPECT_TRUE(left.empty());
    } else {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0].last_error, c.error);
      storage::delete_sync_entry(db(), left[0].id);
    }
  }
}

TEST_F(PushTest, FifthFailureIsPrunedInTheSameCall) {
  sign_in();
  auto id = enqueue("daily_note", "d");
  for (int i = 0; i < 4; ++i) storage::record_sync_failure(db(), id, "x");
  service_.script("POST", "/api/daily-notes", {ScriptedResponse::text(400, "refused")});
  LogCapture logs;
  ASSERT_TRUE(push());
  EXPECT_TRUE(queue().empty());
  auto pruned = logs.find(log::Level::Warn, "Pruned sync entries exceeding 5 attempts");
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_EQ(pruned[0].field("pruned"), "1");
}

TEST_F(PushTest, UnreadablePayloadCountsAgainstItsEntryOnly) {
  sign_in();
  enqueue("daily_note", "broken", "upsert", "{not json");
  enqueue("daily_note", "fine", "upsert", R"({"content":"ok","date":"fine"})");
  auto r = push();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 1u);
  auto left = queue();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].entity_uuid, "broken");
  EXPECT_EQ(left[0].attempts, 1u);
  ASSERT_TRUE(left[0].last_error);
  EXPECT_TRUE(left[0].last_error->starts_with("Serialization error: ")) << *left[0].last_error;
}

TEST_F(PushTest, OfflinePushKeepsAttempts) {
  sign_in();
  for (int i = 0; i < 3; ++i) enqueue("daily_note", "d" + std::to_string(i));
  // The token check passes (served by the fake), every push request gets no answer: each
  // breaks off the connection, so each entry is tried and none counts an attempt.
  ScriptedResponse cut = ScriptedResponse::json(200, "{}");
  cut.cut_connection = true;
  for (int call = 0; call < 6; ++call) {
    service_.script("POST", "/api/daily-notes", {cut, cut, cut});
    auto r = push();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SyncError::Kind::Network);
  }
  auto left = queue();
  ASSERT_EQ(left.size(), 3u);
  for (const auto& e : left) EXPECT_EQ(e.attempts, 0u);
}

TEST_F(PushTest, OutagesCountNoAttemptAndStopTheBatch) {
  for (int status : {503, 429, 500, 502}) {
    SCOPED_TRACE(status);
    storage::reset_sync_state(db());
    sign_in("s" + std::to_string(status) + "@example.com");
    enqueue("meeting", "gone", "delete");
    for (int i = 0; i < 3; ++i) enqueue("daily_note", "d" + std::to_string(i));
    // More calls than the attempt limit: nothing may be pruned.
    for (int call = 0; call < 6; ++call) {
      service_.script("DELETE", "/api/meetings/gone", {ScriptedResponse::text(status, "busy")});
      service_.http().clear_requests();
      auto r = push();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, SyncError::Kind::Server);
      EXPECT_TRUE(service_.requests_to("/api/daily-notes").empty());  // the batch stopped
    }
    auto left = queue();
    ASSERT_EQ(left.size(), 4u);
    for (const auto& e : left) EXPECT_EQ(e.attempts, 0u);
  }
}

TEST_F(PushTest, TimeOutOfOneEntryMovesOnToTheNext) {
  sign_in();
  auto slow = enqueue("daily_note", "big", "upsert", R"({"content":"big","date":"big"})");
  enqueue("daily_note", "d1", "upsert", R"({"content":"a","date":"d1"})");
  enqueue("daily_note", "d2", "upsert", R"({"content":"b","date":"d2"})");
  ScriptedResponse late = ScriptedResponse::json(200, "{}");
  late.delay = std::chrono::milliseconds(1500);
  service_.script("POST", "/api/daily-notes", {late});
  auto http = net::ClientBuilder().no_proxy().timeout(std::chrono::milliseconds(500)).max_redirects(0).build();
  ASSERT_TRUE(http);
  const sync::SyncClient client{service_.api_base(), *http, *http};
  auto r = sync::drain_sync_queue(db(), client);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 2u);
  auto left = queue();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, slow);
  EXPECT_EQ(left[0].attempts, 0u);
}

TEST_F(PushTest, RedirectOfADataEndpointCountsNoAttemptAndStopsTheBatch) {
  // The account endpoints answer as usual; only the data endpoints send the request
  // elsewhere. The redirect is never followed, so no entry arrived anywhere.
  struct Case {
    int status;
    const char* method;
    const char* path;
    const char* type;
    const char* uuid;
    const char* op;
    const char* payload;
  };
  const Case cases[] = {
      {302, "POST", "/api/meetings/sync", "meeting", "m1", "upsert", R"({"uuid":"m1"})"},
      {301, "POST", "/api/daily-notes", "daily_note", "2026-02-01", "upsert", R"({"content":"a","date":"2026-02-01"})"},
      {307, "DELETE", "/api/meetings/gone", "meeting", "gone", "delete", "{}"},
      {308, "PATCH", "/api/action-items/ai-1", "action_item", "ai-1", "upsert", R"({"status":"done"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    storage::reset_sync_state(db());
    sign_in(std::string("r") + std::to_string(c.status) + "@example.com");
    enqueue(c.type, c.uuid, c.op, c.payload);
    enqueue("daily_note", "2026-02-02", "upsert", R"({"content":"b","date":"2026-02-02"})");
    // More calls than the attempt limit: a redirect must never let the prune remove anything.
    for (int call = 0; call < 6; ++call) {
      service_.script(c.method, c.path, {ScriptedResponse::redirect(c.status, service_.http().url("/elsewhere"))});
      service_.http().clear_requests();
      auto r = push();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, SyncError::Kind::Server);
      EXPECT_EQ(service_.requests_to(c.path).size(), 1u);
      // The batch stopped at the redirect: the note behind it was not tried.
      if (std::string_view(c.path) != "/api/daily-notes") EXPECT_TRUE(service_.requests_to("/api/daily-notes").empty());
      EXPECT_TRUE(service_.requests_to("/elsewhere").empty());
    }
    auto left = queue();
    ASSERT_EQ(left.size(), 2u);
    for (const auto& e : left) EXPECT_EQ(e.attempts, 0u);
    for (const auto& e : left) storage::delete_sync_entry(db(), e.id);
  }
}

TEST_F(PushTest, TwoTimeOutsInARowStopTheBatch) {
  sign_in();
  for (int i = 0; i < 5; ++i)
    enqueue("daily_note", "d" + std::to_string(i), "upsert",
            R"({"content":"n","date":"d)" + std::to_string(i) + R"("})");
  // A service that takes the connections and never answers in time.
  ScriptedResponse never = ScriptedResponse::json(200, "{}");
  never.delay = std::chrono::milliseconds(2000);
  service_.script("POST", "/api/daily-notes", {never, never, never, never, never});
  auto http = net::ClientBuilder().no_proxy().timeout(std::chrono::milliseconds(300)).max_redirects(0).build();
  ASSERT_TRUE(http);
  const sync::SyncClient client{service_.api_base(), *http, *http};
  auto r = sync::drain_sync_queue(db(), client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SyncError::Kind::Network);
  EXPECT_EQ(service_.requests_to("/api/daily-notes").size(), 2u);
  auto left = queue();
  ASSERT_EQ(left.size(), 5u);
  for (const auto& e : left) EXPECT_EQ(e.attempts, 0u);
}

TEST_F(PushTest, AManualSyncWaitsForTheRunningDrainAndSendsNothingTwice) {
  sign_in();
  completed_meeting("Planning");
  for (int i = 0; i < 3; ++i)
    enqueue("daily_note", "d" + std::to_string(i), "upsert",
            R"({"content":"n","date":"d)" + std::to_string(i) + R"("})");
  // The service is slow to answer the first note, so the background cycle is still
  // draining when the manual sync starts (on its own connection, as the command's is).
  ScriptedResponse slow = ScriptedResponse::json(200, "{}");
  slow.delay = std::chrono::milliseconds(2000);
  service_.script("POST", "/api/daily-notes", {slow});
  auto other = storage::open_database(dir_ / "data");
  ASSERT_TRUE(other);
  std::thread background([&] { sync::run_sync_cycle(db()); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (service_.requests_to("/api/daily-notes").empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto manual = sync::run_manual_sync(**other);
  background.join();
  ASSERT_TRUE(manual) << manual.error().message();

  EXPECT_EQ(service_.requests_to("/api/daily-notes").size(), 3u);
  EXPECT_EQ(service_.requests_to("/api/meetings/sync").size(), 1u);
  EXPECT_EQ(service_.pushed_meetings().size(), 1u);
  EXPECT_TRUE(queue().empty());
}

TEST_F(PushTest, UnreachableServiceStopsAtTheFirstEntry) {
  sign_in();
  for (int i = 0; i < 3; ++i) enqueue("daily_note", "d" + std::to_string(i));
  setenv("OSTREVIN_API_BASE", ("http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/api").c_str(), 1);
  LogCapture logs;
  auto r = push();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SyncError::Kind::Network);
  EXPECT_EQ(logs.find(log::Level::Warn, "Sync entry not delivered — will retry").size(), 1u);
  for (const auto& e : queue()) EXPECT_EQ(e.attempts, 0u);
}

TEST_F(PushTest, MeetingEditedAfterQueueingStaysUnsynced) {
  sign_in();
  auto id = completed_meeting("Before");
  ASSERT_TRUE(sync::enqueue_meeting_upsert(db(), id));
  // Edited after the snapshot was queued, by a change that queued nothing of its own.
  ASSERT_TRUE(storage::set_meeting_title(db(), id, "After"));
  auto r = push();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(service_.pushed_meetings().at(0)["title"], "Before");
  EXPECT_EQ(storage::list_unsynced_meeting_ids(db(), 10).value(), std::vector<int64_t>{id});

  // The backfill then sends the newer state, and that push marks it synced.
  ASSERT_EQ(sync::backfill_sync_queue(db(), 20).value(), 1u);
  ASSERT_TRUE(push());
  EXPECT_EQ(service_.pushed_meetings().at(1)["title"], "After");
  EXPECT_TRUE(storage::list_unsynced_meeting_ids(db(), 10)->empty());
}

}  // namespace
}  // namespace tw::test
