// get_sync_status and trigger_sync through the command harness against the fake sync
// service: the status record, the manual sync's steps in order, its answer and stored
// times, the pull and apply of each kind of change, and failures part-way through.
#include "account_fixture.hpp"
#include "net/service_address.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace tw;
using nlohmann::json;
using test::ScriptedResponse;

namespace {

struct SyncHarness : test::AccountHarness {
  void sign_in() {
    service.add_account("ana@example.com", "pw", "Ana");
    ok("link_account", {{"email", "ana@example.com"}, {"password", "pw"}});
    service.http().clear_requests();
  }
  // Method and path of every request since the last clear.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& r : service.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
};

// The sign-in gate's question: the outcome of the check at start, as it stands.
TEST(SyncCommands, AccountServiceReachableAnswersTheCheckAtStart) {
  for (bool answered : {true, false}) {
    SyncHarness h;
    h.state->account_service->set(answered);
    EXPECT_EQ(h.call("account_service_reachable"), core::CommandReply(answered ? "true" : "false"));
  }
}

TEST(SyncCommands, StatusReadsTheStoreStrictly) {
  SyncHarness h;
  h.exec("INSERT INTO sync_queue (entity_type, entity_uuid, operation, payload) VALUES ('daily_note', 'd', 'upsert', '{}')");
  EXPECT_EQ(h.call("get_sync_status"),
            core::CommandReply(R"({"linked":false,"account":null,"lastSync":null,"pendingCount":1,)"
                              R"("syncing":false,"lastError":null,"sessionRevoked":false})"));

  struct Case {
    std::string account;
    const char* revoked;
    bool linked, session_revoked;
  };
  const std::string own_picture = net::sync_api_base() + "/avatars/p.png";
  const Case cases[] = {
      {"not an account", "true", false, true},
      {R"({"uuid":"u","email":"e"})", "True", false, false},  // a required member missing
      {R"({"uuid":"u","email":"e","name":"N"})", "1", true, false},
      {R"({"uuid":"u","email":"e","name":"N","picture":"p.png"})", "yes", true, false},
      // Only a picture on the account service's own origin is handed to the page.
      {R"({"uuid":"u","email":"e","name":"N","picture":")" + own_picture + R"("})", "yes", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    h.exec(std::string("INSERT OR REPLACE INTO sync_state (key, value) VALUES ('account', '") + c.account +
           "'), ('session_revoked', '" + c.revoked + "'), ('last_sync', 'T'), ('last_sync_error', 'E')");
    auto s = h.ok("get_sync_status");
    EXPECT_EQ(s["linked"], c.linked);
    EXPECT_EQ(s["account"].is_null(), !c.linked);
    EXPECT_EQ(s["sessionRevoked"], c.session_revoked);
    EXPECT_EQ(s["lastSync"], "T");
    EXPECT_EQ(s["lastError"], "E");
    EXPECT_EQ(s["syncing"], false);
  }
  EXPECT_EQ(h.ok("get_sync_status")["account"]["picture"], own_picture);

  h.exec("DROP TABLE sync_queue");
  EXPECT_TRUE(h.err("get_sync_status").starts_with("Sync storage error: Database error: ")) << h.err("get_sync_status");
}

TEST(SyncCommands, WithoutAccountTheBackfillStaysQueuedAndTheSyncFails) {
  SyncHarness h;
  for (int i = 0; i < 52; ++i) h.exec("INSERT INTO meetings (uuid, title, started_at, status) VALUES ('m" +
                                      std::to_string(i) + "', 't', '2026-01-01T00:00:00Z', 'completed')");
  EXPECT_EQ(h.err("trigger_sync"), "Not logged in — link an account in Settings");
  EXPECT_EQ(h.ok("get_sync_status")["pendingCount"], 50);  // the manual sync's limit
  EXPECT_TRUE(h.service.requests().empty());
}

TEST(SyncCommands, EmptySyncAnswersZeroAndStampsTheTimes) {
  SyncHarness h;
  h.sign_in();
  h.exec("INSERT INTO sync_state (key, value) VALUES ('last_sync_error', 'earlier')");
  EXPECT_EQ(h.call("trigger_sync"), core::CommandReply("0"));
  // Token check for the push, token check for the pull, the pull from the beginning.
  EXPECT_EQ(h.calls(), (std::vector<std::string>{"GET /api/auth/me", "GET /api/auth/me", "GET /api/sync/changes"}));
  EXPECT_EQ(h.service.requests_to("/api/sync/changes").at(0).query.find("since")->second, "1970-01-01T00:00:00Z");
  EXPECT_EQ(h.service.requests_to("/api/sync/changes").at(0).header("Authorization"),
            "Bearer " + h.sync_state("access_token").value_or(""));
  const auto last_sync = h.sync_state("last_sync").value_or("");
  EXPECT_TRUE(std::regex_match(last_sync, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}){1,3})?\+00:00)")))
      << last_sync;
  EXPECT_EQ(h.sync_state("last_sync_error"), std::nullopt);
  EXPECT_EQ(h.sync_state("last_pull"), std::nullopt);  // the reply named no server time
  auto s = h.ok("get_sync_status");
  EXPECT_EQ(s["lastSync"], last_sync);
  EXPECT_TRUE(s["lastError"].is_null());
}

TEST(SyncCommands, PushAnswersTheDeliveredCount) {
  SyncHarness h;
  h.completed("One");
  h.completed("Two");
  h.sign_in();  // queues both
  h.ok("update_daily_note", {{"date", "2026-05-02"}, {"content", "plan"}});
  EXPECT_EQ(h.ok("trigger_sync"), 3);
  EXPECT_EQ(h.service.pushed_meetings().size(), 2u);
  EXPECT_EQ(h.service.daily_notes().at(0)["content"], "plan");
  EXPECT_EQ(h.ok("get_sync_status")["pendingCount"], 0);
  EXPECT_EQ(h.synced_count(), 2);
}

TEST(SyncCommands, PullAppliesEachKindInOrderAndKeepsTheServerTime) {
  SyncHarness h;
  const int64_t id = h.completed("Local title");
  h.exec("INSERT INTO action_items (uuid, meeting_id, text, status) VALUES ('ai-1', " + std::to_string(id) +
         ", 'Write notes', 'open')");
  const std::string uuid = h.uuid_of(id);
  h.sign_in();
  h.service.set_changes(json{
      {"meetings",
       {{{"uuid", uuid},
         {"title", "Remote title"},
         {"updatedAt", "2999-01-01T00:00:00Z"},
         {"speakerTags", {{{"label", "speaker_0"}, {"name", "Kim"}}}}}}},
      {"actionItems", {{{"uuid", "ai-1"}, {"status", "done"}, {"text", "Write the notes"}}}},
      {"dailyNotes", {{{"date", "2026-05-03"}, {"content", "from elsewhere"}}}},
      {"serverTime", "2026-05-03T10:00:00+0100"},
      {"somethingElse", 1}});
  test::LogCapture logs;
  EXPECT_EQ(h.ok("trigger_sync"), 1);

  EXPECT_EQ(h.text("SELECT title FROM meetings WHERE id = " + std::to_string(id)), "Remote title");
  EXPECT_EQ(h.text("SELECT status || ':' || text FROM action_items WHERE uuid = 'ai-1'"), "done:Write the notes");
  EXPECT_EQ(h.text("SELECT content FROM daily_notes WHERE date = '2026-05-03'"), "from elsewhere");
  EXPECT_EQ(h.text("SELECT s.name FROM meeting_speaker_tags t JOIN speakers s ON s.id = t.speaker_id WHERE t.meeting_id = " +
                   std::to_string(id)),
            "Kim");
  // Action items, then meetings, then daily notes, whatever the order of the reply.
  std::vector<std::string> applied;
  for (const auto& e : logs.events())
    for (const char* m : {"Applied pulled action item change", "Applied cloud meeting change to local DB",
                          "Applied pulled daily note change"})
      if (e.message == m) applied.push_back(m);
  EXPECT_EQ(applied, (std::vector<std::string>{"Applied pulled action item change",
                                               "Applied cloud meeting change to local DB",
                                               "Applied pulled daily note change"}));
  EXPECT_EQ(h.sync_state("last_pull"), "2026-05-03T10:00:00+0100");  // exactly as sent

  // The next sync asks from there; a reply without a server time, or with arrays of the
  // wrong kind, applies what it can and keeps the pull position.
  h.service.set_changes(json{{"meetings", nullptr}, {"actionItems", json::object()}, {"dailyNotes", "x"}});
  h.service.http().clear_requests();
  EXPECT_EQ(h.ok("trigger_sync"), 0);
  EXPECT_EQ(h.service.requests_to("/api/sync/changes").at(0).query.find("since")->second, "2026-05-03T10:00:00+0100");
  EXPECT_EQ(h.sync_state("last_pull"), "2026-05-03T10:00:00+0100");

  // A reply that is JSON but no object applies nothing and is no error.
  h.service.set_changes(json::array({1, 2}));
  EXPECT_EQ(h.ok("trigger_sync"), 0);
  EXPECT_EQ(h.sync_state("last_pull"), "2026-05-03T10:00:00+0100");
}

TEST(SyncCommands, FailingStepEndsTheSyncAndLeavesTheRecordedTimes) {
  struct Case {
    const char* name;
    std::function<void(SyncHarness&)> arrange;
    std::string error;
    bool prefix = false;
  };
  const Case cases[] = {
      {"backfill",
       [](SyncHarness& h) { h.exec("ALTER TABLE meetings RENAME TO meetings_gone"); },
       "Sync storage error: Database error: ", true},
      {"refresh refused",
       [](SyncHarness& h) {
         h.service.script("GET", "/api/auth/me", {ScriptedResponse::text(401, "")});
         h.service.script("POST", "/api/auth/refresh", {ScriptedResponse::text(401, "")});
       },
       "Auth failed: Refresh token expired"},
      {"entry refused",
       [](SyncHarness& h) { h.service.script("POST", "/api/daily-notes", {ScriptedResponse::text(401, "")}); },
       "Auth failed: Token expired during sync"},
      {"pull 401",
       [](SyncHarness& h) { h.service.script("GET", "/api/sync/changes", {ScriptedResponse::text(401, "x")}); },
       "Auth failed: Access token expired"},
      {"pull 403",
       [](SyncHarness& h) { h.service.script("GET", "/api/sync/changes", {ScriptedResponse::text(403, "denied")}); },
       "Server error (403): denied"},
      {"pull 500",
       [](SyncHarness& h) { h.service.script("GET", "/api/sync/changes", {ScriptedResponse::text(500, "boom")}); },
       "Server error (500): boom"},
      {"pull not JSON",
       [](SyncHarness& h) { h.service.script("GET", "/api/sync/changes", {ScriptedResponse::text(200, "<html>")}); },
       "Network error: ", true},
      {"pull cut off",
       [](SyncHarness& h) {
         ScriptedResponse cut = ScriptedResponse::json(200, "{}");
         cut.cut_connection = true;
         h.service.script("GET", "/api/sync/changes", {cut});
       },
       "Network error: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    h.sign_in();
    h.ok("update_daily_note", {{"date", "2026-05-02"}, {"content", "plan"}});
    h.exec("INSERT OR REPLACE INTO sync_state (key, value) VALUES ('last_sync', 'T0'), ('last_sync_error', 'E0'), "
           "('last_pull', 'P0')");
    c.arrange(h);
    auto r = h.call("trigger_sync");
    ASSERT_FALSE(r);
    if (c.prefix) {
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    // A failed manual sync records nothing: the status shows the earlier outcome.
    EXPECT_EQ(h.sync_state("last_sync"), "T0");
    EXPECT_EQ(h.sync_state("last_sync_error"), "E0");
    EXPECT_EQ(h.sync_state("last_pull"), "P0");
    EXPECT_EQ(h.sync_state("session_revoked"), std::nullopt);
    // A push that went through stays done even though a later step failed.
    const bool pushed = std::string(c.name).starts_with("pull");
    EXPECT_EQ(h.service.daily_notes().size(), pushed ? 1u : 0u);
    if (pushed) {
      EXPECT_TRUE(h.queue().empty());
    }
  }
}

}  // namespace
