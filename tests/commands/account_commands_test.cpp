// link_account, register_account and logout_account through the command harness against
// the fake account service: request bodies, the status mapping, what is stored (tokens
// protected, the password nowhere), the back-fill, a second account, and sign-out.
#include "account_fixture.hpp"

#include <gtest/gtest.h>

using namespace tw;
using nlohmann::json;
using test::ScriptedResponse;

namespace {

TEST(AccountCommands, SignInAnswersTheAccountStoresTheSessionAndBackfills) {
  test::AccountHarness h;
  auto account = h.service.add_account("ana@example.com", "correct horse", "Ana");
  h.completed("One");
  h.completed("Two");
  h.meeting("Still processing");  // not completed: never queued
  test::LogCapture logs;
  auto r = h.call("link_account", {{"email", "ana@example.com"}, {"password", "correct horse"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, R"({"uuid":")" + account.uuid + R"(","email":"ana@example.com","name":"Ana","picture":null})");

  const auto login = h.service.requests_to("/api/auth/login").at(0);
  EXPECT_EQ(login.body, R"({"deviceName":"desk-01","email":"ana@example.com","password":"correct horse"})");
  EXPECT_EQ(login.header("Content-Type"), "application/json");
  EXPECT_FALSE(login.header("Authorization"));
  EXPECT_FALSE(login.header("x-ostrevin-app-token"));

  // The tokens are stored protected and read back as issued; the account as plain JSON.
  EXPECT_TRUE(h.stored_row("access_token").value_or("").starts_with("dpapi:"));
  EXPECT_TRUE(h.stored_row("refresh_token").value_or("").starts_with("dpapi:"));
  ASSERT_TRUE(h.sync_state("access_token"));
  EXPECT_TRUE(h.sync_state("access_token")->starts_with("access-"));
  EXPECT_EQ(h.stored_row("account"), *r);

  auto linked = logs.find(log::Level::Info, "Account linked successfully");
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].field("email"), "ana@example.com");
  EXPECT_EQ(linked[0].field("uuid"), account.uuid);
  ASSERT_FALSE(linked[0].spans.empty());
  EXPECT_EQ(linked[0].spans.back().name, "link_account");
  ASSERT_EQ(linked[0].spans.back().fields.size(), 1u);
  EXPECT_EQ(linked[0].spans.back().fields[0].key, "email");
  auto backfill = logs.find(log::Level::Info, "Backfilled existing meetings after account link");
  ASSERT_EQ(backfill.size(), 1u);
  EXPECT_EQ(backfill[0].field("n"), "2");

  auto status = h.ok("get_sync_status");
  EXPECT_EQ(status["linked"], true);
  EXPECT_EQ(status["account"]["uuid"], account.uuid);
  EXPECT_EQ(status["pendingCount"], 2);
}

TEST(AccountCommands, RegistrationBodyKeysInOrderAndNoBackfillLine) {
  test::AccountHarness h;
  test::LogCapture logs;
  auto answer = h.ok("register_account", {{"email", "New@Example.com "}, {"password", "pw"}, {"name", " Neu"}});
  EXPECT_EQ(answer["email"], "New@Example.com ");  // sent and answered unchanged
  EXPECT_EQ(answer["name"], " Neu");
  EXPECT_EQ(h.service.requests_to("/api/auth/register").at(0).body,
            R"({"deviceName":"desk-01","email":"New@Example.com ","name":" Neu","password":"pw"})");
  auto registered = logs.find(log::Level::Info, "Account registered and linked");
  ASSERT_EQ(registered.size(), 1u);
  ASSERT_FALSE(registered[0].spans.empty());
  const auto& span = registered[0].spans.back();
  EXPECT_EQ(span.name, "register_account");
  ASSERT_EQ(span.fields.size(), 2u);
  EXPECT_EQ(span.fields[0].key, "email");
  EXPECT_EQ(span.fields[1].key, "name");
  EXPECT_FALSE(logs.contains("Backfilled existing meetings"));
}

TEST(AccountCommands, UnreadableHostNameSendsUnknownDevice) {
  test::AccountHarness h;
  h.service.add_account("ana@example.com", "pw");
  int n = 0;
  for (std::optional<std::string> host : {std::optional<std::string>(), std::optional<std::string>("bad\xff\xfe")}) {
    platform::host::ScopedComputerName name(host);
    h.ok("link_account", {{"email", "ana@example.com"}, {"password", "pw"}});
    auto body = json::parse(h.service.requests_to("/api/auth/login").at(n++).body);
    EXPECT_EQ(body["deviceName"], "Unknown Device");
  }
}

TEST(AccountCommands, StatusMapping) {
  struct Case {
    const char* command;
    ScriptedResponse answer;
    std::string error;  // empty: the call succeeds
    bool prefix = false;
  };
  const std::string no_picture = R"({"tokens":{"accessToken":"a1","refreshToken":"r1"},)"
                                 R"("user":{"uuid":"u-9","email":"e","name":"N","extra":1}})";
  const std::string no_uuid = R"({"tokens":{"accessToken":"a1","refreshToken":"r1"},"user":{"email":"e","name":"N"}})";
  const Case cases[] = {
      {"link_account", ScriptedResponse::text(401, "Invalid email or password"), "Auth failed: Invalid email or password"},
      {"link_account", ScriptedResponse::text(403, ""), "Auth failed: "},
      {"link_account", ScriptedResponse::text(500, "boom"), "Server error (500): boom"},
      {"link_account", ScriptedResponse::text(409, "conflict"), "Server error (409): conflict"},
      {"link_account", ScriptedResponse::json(200, no_uuid), "Network error: ", true},
      {"link_account", ScriptedResponse::text(200, "<html>"), "Network error: ", true},
      {"link_account", ScriptedResponse::json(200, no_picture), ""},
      {"register_account", ScriptedResponse::text(401, "nope"), "Server error (401): nope"},
      {"register_account", ScriptedResponse::text(403, "denied"), "Server error (403): denied"},
      {"register_account", ScriptedResponse::text(500, "boom"), "Server error (500): boom"},
      {"register_account", ScriptedResponse::json(200, no_uuid), "Network error: ", true},
      {"register_account", ScriptedResponse::json(200, no_picture), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.answer.status) + " " + c.answer.body);
    test::AccountHarness h;
    const bool login = std::string(c.command) == "link_account";
    h.service.script("POST", login ? "/api/auth/login" : "/api/auth/register", {c.answer});
    json args{{"email", "e"}, {"password", "pw"}};
    if (!login) args["name"] = "N";
    auto r = h.call(c.command, args);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, R"({"uuid":"u-9","email":"e","name":"N","picture":null})");
      EXPECT_EQ(h.sync_state("access_token"), "a1");
      continue;
    }
    ASSERT_FALSE(r);
    if (c.prefix) {
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    // Nothing is stored when the request or the reply fails.
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM sync_state"), 0);
  }
}

TEST(AccountCommands, UnreachableServiceAndArgumentErrors) {
  test::AccountHarness h;
  ::setenv("OSTREVIN_API_BASE", ("http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/api").c_str(), 1);
  EXPECT_TRUE(h.err("link_account", {{"email", "e"}, {"password", "pw"}}).starts_with("Network error: "));
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM sync_state"), 0);

  EXPECT_EQ(h.err("link_account", {{"email", "e"}}),
            "invalid args `password` for command `link_account`: command link_account missing required key password");
  EXPECT_EQ(h.err("register_account", {{"email", "e"}, {"password", "pw"}}),
            "invalid args `name` for command `register_account`: command register_account missing required key name");
  EXPECT_EQ(h.err("register_account", {{"password", 5}}),
            "invalid args `email` for command `register_account`: command register_account missing required key email");
  EXPECT_EQ(h.err("link_account", {{"email", "e"}, {"password", 5}}),
            "invalid args `password` for command `link_account`: invalid type: integer `5`, expected a string");
}

TEST(AccountCommands, PasswordAndTokensNeverLoggedAndTokensNeverStoredInClear) {
  test::AccountHarness h;
  const std::string password = "Pa55-never-logged";
  h.service.add_account("ana@example.com", password);
  h.completed("One");
  test::LogCapture logs;  // every level, every target
  // A refused sign-in, a reply that is no account, a successful sign-in and registration.
  h.service.script("POST", "/api/auth/login", {ScriptedResponse::text(401, "Invalid email or password")});
  h.err("link_account", {{"email", "ana@example.com"}, {"password", password}});
  h.service.script("POST", "/api/auth/login", {ScriptedResponse::json(200, R"({"tokens":{}})")});
  h.err("link_account", {{"email", "ana@example.com"}, {"password", password}});
  h.ok("link_account", {{"email", "ana@example.com"}, {"password", password}});
  const std::string access = h.sync_state("access_token").value_or("");
  const std::string refresh = h.sync_state("refresh_token").value_or("");
  ASSERT_FALSE(access.empty());
  h.ok("register_account", {{"email", "bo@example.com"}, {"password", password}, {"name", "Bo"}});
  const std::string access2 = h.sync_state("access_token").value_or("");
  // A manual sync uses the stored tokens on every request.
  h.ok("trigger_sync");

  EXPECT_FALSE(logs.events().empty());
  for (const std::string& secret : {password, access, refresh, access2}) {
    EXPECT_FALSE(test::logged_anywhere(logs, secret)) << secret;
    EXPECT_EQ(h.store_bytes().find(secret), std::string::npos) << secret;
  }
}

TEST(AccountCommands, AnotherAccountClearsThePreviousAccountsSyncState) {
  test::AccountHarness h;
  h.service.add_account("ana@example.com", "pw-a", "Ana");
  auto bo = h.service.add_account("bo@example.com", "pw-b", "Bo");
  const int64_t one = h.completed("One");
  h.completed("Two");
  h.ok("link_account", {{"email", "ana@example.com"}, {"password", "pw-a"}});
  h.service.set_changes(json{{"serverTime", "2026-05-01T00:00:00Z"}});
  EXPECT_EQ(h.ok("trigger_sync"), 2);  // both meetings now synced to Ana's account
  ASSERT_EQ(h.synced_count(), 2);
  // Ana's own changes still waiting: an edit of a note and a deletion.
  h.ok("update_daily_note", {{"date", "2026-05-02"}, {"content", "Ana's plan"}});
  h.exec("INSERT INTO sync_queue (entity_type, entity_uuid, operation, payload) "
         "VALUES ('meeting', 'ana-deleted', 'delete', '')");
  h.ok("update_meeting_notes", {{"meetingId", one}, {"notes", "edited by Ana"}});
  h.exec("INSERT INTO sync_state (key, value) VALUES ('last_sync_error', 'Ana''s error'), ('session_revoked', 'true')");

  // Signing in again as Ana keeps all of it.
  h.ok("link_account", {{"email", "ana@example.com"}, {"password", "pw-a"}});
  EXPECT_EQ(h.sync_state("last_pull"), "2026-05-01T00:00:00Z");
  EXPECT_EQ(h.queue().size(), 3u);

  test::LogCapture logs;
  auto answer = h.ok("link_account", {{"email", "bo@example.com"}, {"password", "pw-b"}});
  EXPECT_EQ(answer["uuid"], bo.uuid);
  EXPECT_TRUE(logs.contains(log::Level::Info, "Another account signed in — previous account's sync state cleared"));
  // Nothing of Ana's is left to be pushed to Bo, and Bo is sent every meeting.
  const auto queued = h.queue();
  ASSERT_EQ(queued.size(), 2u);
  for (const auto& [type, uuid, op] : queued) {
    EXPECT_EQ(type, "meeting");
    EXPECT_EQ(op, "upsert");
  }
  EXPECT_EQ(h.synced_count(), 0);
  for (const char* key : {"last_pull", "last_sync", "last_sync_error", "session_revoked"})
    EXPECT_EQ(h.sync_state(key), std::nullopt) << key;
  EXPECT_EQ(h.ok("get_sync_status")["account"]["email"], "bo@example.com");

  // Bo's first sync pulls from the beginning and pushes only the two meetings.
  h.service.http().clear_requests();
  EXPECT_EQ(h.ok("trigger_sync"), 2);
  EXPECT_EQ(h.service.requests_to("/api/sync/changes").at(0).query.find("since")->second, "1970-01-01T00:00:00Z");
  EXPECT_TRUE(h.service.requests_to("/api/daily-notes").empty());
  EXPECT_TRUE(h.service.requests_to("/api/meetings/ana-deleted").empty());
  EXPECT_EQ(h.service.requests_to("/api/meetings/sync").size(), 2u);
}

TEST(AccountCommands, SignOutClearsEverythingAndAlwaysSucceeds) {
  test::AccountHarness h;
  h.service.add_account("ana@example.com", "pw");
  h.completed("One");
  h.ok("link_account", {{"email", "ana@example.com"}, {"password", "pw"}});
  h.service.set_changes(json{{"serverTime", "S1"}});
  h.ok("trigger_sync");
  h.completed("Two");
  h.exec("INSERT INTO sync_state (key, value) VALUES ('last_sync_error', 'e'), ('session_revoked', 'true')");
  h.ok("update_daily_note", {{"date", "2026-05-02"}, {"content", "plan"}});

  for (int round = 0; round < 2; ++round) {  // the second time nothing is linked
    test::LogCapture logs;
    EXPECT_EQ(h.call("logout_account"), core::CommandReply("null"));
    auto line = logs.find(log::Level::Info, "Account unlinked, sync state cleared");
    ASSERT_EQ(line.size(), 1u);
    ASSERT_FALSE(line[0].spans.empty());
    EXPECT_EQ(line[0].spans.back().name, "logout_account");
    EXPECT_TRUE(line[0].spans.back().fields.empty());
    EXPECT_EQ(h.call("get_sync_status"),
              core::CommandReply(R"({"linked":false,"account":null,"lastSync":null,"pendingCount":0,)"
                                R"("syncing":false,"lastError":null,"sessionRevoked":false})"));
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM sync_state"), 0);
    EXPECT_EQ(h.synced_count(), 0);
  }
  // The service was never told.
  EXPECT_EQ(h.service.requests_to("/api/auth/logout").size(), 0u);
}

TEST(AccountCommands, FailedBackfillStillAnswersTheAccount) {
  test::AccountHarness h;
  h.service.add_account("ana@example.com", "pw", "Ana");
  h.completed("One");
  h.exec("ALTER TABLE meetings RENAME TO meetings_gone");
  test::LogCapture logs;
  auto answer = h.ok("link_account", {{"email", "ana@example.com"}, {"password", "pw"}});
  EXPECT_EQ(answer["name"], "Ana");
  auto warn = logs.find(log::Level::Warn, "Backfill after link failed — sync loop will retry");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].field("e").value_or("").find("no such table"), std::string::npos);
}

}  // namespace
