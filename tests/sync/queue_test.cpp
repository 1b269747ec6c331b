// Sync queue push: batch order and size, per-entry outcomes, the auth stop, offline
// behaviour and the prune.
#include "sync/queue.hpp"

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
  enqueue("meeting", uuid, "", R"({"uuid":")" + uuid + R"("})");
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
  service_.script("POST", "/api/daily-notes", {ScriptedResponse::text(500, "down")});
  LogCapture logs;
  auto r = push();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  auto left = queue();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].attempts, 3u);
  EXPECT_EQ(left[0].last_error, "Server error (500): down");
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
  service_.script("POST", "/api/daily-notes", {ScriptedResponse::text(503, "busy")});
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
  // The token check passes (served by the fake), every push request gets no answer.
  service_.script("POST", "/api/daily-notes", {[] {
                    ScriptedResponse cut = ScriptedResponse::json(200, "{}");
                    cut.cut_connection = true;
                    return cut;
                  }()});
  for (int call = 0; call < 6; ++call) {
    auto r = push();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SyncError::Kind::Network);
    service_.script("POST", "/api/daily-notes", {[] {
                      ScriptedResponse cut = ScriptedResponse::json(200, "{}");
                      cut.cut_connection = true;
                      return cut;
                    }()});
  }
  auto left = queue();
  ASSERT_EQ(left.size(), 3u);
  for (const auto& e : left) EXPECT_EQ(e.attempts, 0u);
}

}  // namespace
}  // namespace tw::test
