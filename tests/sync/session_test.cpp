// Account session: the account check and refresh table, sign-in, registration, unlink and
// the status report.
#include "sync/session.hpp"

#include "sync_fixture.hpp"

#include <nlohmann/json.hpp>

#include <thread>

namespace tw::test {
namespace {

using records::SyncError;

TEST_F(SyncTest, NoStoredTokenSendsNothing) {
  auto token = sync::sync_auth_context(db());
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->has_value());
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(SyncTest, ValidTokenIsKept) {
  sign_in();
  auto token = sync::sync_auth_context(db());
  ASSERT_TRUE(token && *token);
  EXPECT_EQ(**token, access_token_);
  EXPECT_EQ(service_.refresh_count(), 0);
}

TEST_F(SyncTest, RefusedTokenIsRefreshedAndBothStored) {
  sign_in();
  const std::string account_before = *state("account");
  service_.revoke_access_token(access_token_);
  auto token = sync::sync_auth_context(db());
  ASSERT_TRUE(token && *token) << (token ? "" : token.error().message());
  EXPECT_NE(**token, access_token_);
  EXPECT_EQ(state("access_token"), **token);
  EXPECT_NE(state("refresh_token"), std::nullopt);
  EXPECT_EQ(state("account"), account_before);
  // A second check with the stored pair works without another refresh.
  ASSERT_TRUE(sync::sync_auth_context(db()));
  EXPECT_EQ(service_.refresh_count(), 1);
}

TEST_F(SyncTest, CheckAndRefreshOutcomes) {
  struct Case {
    const char* name;
    std::vector<ScriptedResponse> me, refresh;
    bool store_refresh;
    std::optional<SyncError::Kind> error;  // none: the stored access token comes back
    std::string display;
    const char* warn;
  };
  const Case cases[] = {
      {"me without uuid", {ScriptedResponse::json(200, R"({"email":"a"})")}, {}, true, std::nullopt, "",
       "Network error validating access token"},
      {"me 403", {ScriptedResponse::text(403, "forbidden")}, {}, true, SyncError::Kind::Server,
       "Server error (403): forbidden", nullptr},
      {"401 without refresh token", {ScriptedResponse::text(401, "")}, {}, false, SyncError::Kind::NotLoggedIn,
       "Not logged in — link an account in Settings", nullptr},
      {"refresh 401", {ScriptedResponse::text(401, "")}, {ScriptedResponse::text(401, "")}, true,
       SyncError::Kind::Auth, "Auth failed: Refresh token expired", nullptr},
      {"refresh 403", {ScriptedResponse::text(401, "")}, {ScriptedResponse::text(403, "")}, true,
       SyncError::Kind::Auth, "Auth failed: Refresh token expired", nullptr},
      {"refresh 500", {ScriptedResponse::text(401, "")}, {ScriptedResponse::text(500, "boom")}, true,
       SyncError::Kind::Server, "Server error (500): boom", nullptr},
      {"refresh bad body", {ScriptedResponse::text(401, "")}, {ScriptedResponse::json(200, R"({"accessToken":"x"})")},
       true, std::nullopt, "", "Network error refreshing token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage::reset_sync_state(db());
    sign_in(std::string(c.name) + "@example.com");
    if (!c.store_refresh) storage::delete_sync_state_key(db(), "refresh_token");
    const auto refresh_before = state("refresh_token");
    service_.script("GET", "/api/auth/me", c.me);
    if (!c.refresh.empty()) service_.script("POST", "/api/auth/refresh", c.refresh);
    LogCapture logs;
    auto token = sync::sync_auth_context(db());
    if (c.error) {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().kind, *c.error);
      EXPECT_EQ(token.error().message(), c.display);
    } else {
      ASSERT_TRUE(token && *token);
      EXPECT_EQ(**token, access_token_);
    }
    if (c.warn) EXPECT_TRUE(logs.contains(log::Level::Warn, c.warn));
    // A failed refresh leaves both tokens as they were.
    EXPECT_EQ(state("access_token"), access_token_);
    EXPECT_EQ(state("refresh_token"), refresh_before);
  }
}

TEST_F(SyncTest, UnreachableServiceUsesStoredTokenOptimistically) {
  sign_in();
  setenv("OSTREVIN_API_BASE", ("http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/api").c_str(), 1);
  LogCapture logs;
  auto token = sync::sync_auth_context(db());
  ASSERT_TRUE(token && *token);
  EXPECT_EQ(**token, access_token_);
  auto warns = logs.find(log::Level::Warn, "Network error validating access token (");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].target, "tallywick_lib::sync::client");
}

TEST_F(SyncTest, ConcurrentCallersRefreshOnce) {
  sign_in();
  service_.revoke_access_token(access_token_);
  std::vector<std::thread> threads;
  std::vector<char> ok(4, 0);  // a byte per thread: vector<bool> packs them into shared words
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      auto t = sync::sync_auth_context(db());
      ok[i] = t && *t && **t != access_token_;
    });
  for (auto& t : threads) t.join();
  for (char b : ok) EXPECT_TRUE(b);
  EXPECT_EQ(service_.refresh_count(), 1);
}

TEST_F(SyncTest, SignInStoresSessionAndBackfills) {
  service_.add_account("bo@example.com", "pw-123456", "Bo");
  completed_meeting("One");
  completed_meeting("Two");
  completed_meeting("Three");
  storage::set_sync_state(db(), "session_revoked", "true");
  LogCapture logs;
  auto account = sync::link_cloud_account(db(), "bo@example.com", "pw-123456");
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ(account->email, "bo@example.com");

  const auto login = service_.requests_to("/api/auth/login").at(0);
  EXPECT_FALSE(login.header("Authorization"));
  EXPECT_EQ(login.body, R"({"deviceName":")" + sync::device_name() + R"(","email":"bo@example.com","password":"pw-123456"})");
  EXPECT_TRUE(logs.contains(log::Level::Info, "Account linked successfully"));
  auto backfill = logs.find(log::Level::Info, "Backfilled existing meetings after account link");
  ASSERT_EQ(backfill.size(), 1u);
  EXPECT_EQ(backfill[0].field("n"), "3");
  EXPECT_EQ(queue().size(), 3u);

  // The status reports the account; the revocation mark of the old session is gone.
  auto status = sync::load_sync_status(db());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->linked);
  EXPECT_FALSE(status->session_revoked);
  EXPECT_EQ(state("session_revoked"), std::nullopt);
  EXPECT_EQ(status->pending_count, 3u);
  EXPECT_FALSE(status->syncing);
}

TEST_F(SyncTest, SignInAndRegistrationFailures) {
  service_.script("POST", "/api/auth/login", {ScriptedResponse::text(401, "Invalid email or password")});
  auto login = sync::link_cloud_account(db(), "x@example.com", "pw");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().message(), "Auth failed: Invalid email or password");

  service_.script("POST", "/api/auth/register", {ScriptedResponse::text(401, "Invalid email or password")});
  auto reg = sync::register_cloud_account(db(), "x@example.com", "pw", "X");
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().kind, SyncError::Kind::Server);
  EXPECT_EQ(reg.error().message(), "Server error (401): Invalid email or password");
  EXPECT_EQ(state("access_token"), std::nullopt);
}

TEST_F(SyncTest, RegistrationBodyAndNoBackfillLine) {
  LogCapture logs;
  auto account = sync::register_cloud_account(db(), "new@example.com", "pw-abcdef", "Neu");
  ASSERT_TRUE(account) << account.error().message();
  const auto req = service_.requests_to("/api/auth/register").at(0);
  EXPECT_EQ(req.body, R"({"deviceName":")" + sync::device_name() +
                          R"(","email":"new@example.com","name":"Neu","password":"pw-abcdef"})");
  EXPECT_TRUE(logs.contains(log::Level::Info, "Account registered and linked"));
  EXPECT_FALSE(logs.contains("Backfilled existing meetings"));
}

TEST_F(SyncTest, UnlinkClearsEverything) {
  sign_in();
  auto id = completed_meeting();
  storage::mark_meeting_synced(db(), storage::get_meeting_detail(db(), id)->uuid);
  storage::enqueue_sync_entry(db(), "meeting", "u", "upsert", "{}");
  storage::set_sync_state(db(), "last_pull", "2026-01-01");
  ASSERT_TRUE(sync::clear_sync_account(db()));
  EXPECT_EQ(state("access_token"), std::nullopt);
  EXPECT_EQ(state("last_pull"), std::nullopt);
  EXPECT_TRUE(queue().empty());
  auto unsynced = storage::list_unsynced_meeting_ids(db(), 10);
  ASSERT_TRUE(unsynced);
  EXPECT_EQ(unsynced->size(), 1u);
}

TEST_F(SyncTest, UnlinkIsAllOrNothing) {
  sign_in();
  auto id = completed_meeting();
  storage::mark_meeting_synced(db(), storage::get_meeting_detail(db(), id)->uuid);
  storage::enqueue_sync_entry(db(), "daily_note", "d", "upsert", "{}");
  {
    auto conn = storage::lock_connection(db());
    ASSERT_TRUE(conn->execute_batch(
        "CREATE TRIGGER keep_marks BEFORE UPDATE OF synced_at ON meetings BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  // The last step fails: the queue and the state must not be gone while the meetings still
  // count as synced, or the next account would never be sent them.
  auto r = sync::clear_sync_account(db());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SyncError::Kind::Storage);
  EXPECT_EQ(queue().size(), 1u);
  EXPECT_EQ(state("access_token"), access_token_);
}

TEST_F(SyncTest, StatusReadsRevocationAndAccountStrictly) {
  storage::set_sync_state(db(), "account", "not json");
  for (const char* v : {"True", "1", "yes"}) {
    storage::set_sync_state(db(), "session_revoked", v);
    auto s = sync::load_sync_status(db());
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->session_revoked) << v;
    EXPECT_FALSE(s->linked);
    EXPECT_FALSE(s->account);
  }
}

// What the service sends back is refused before it is stored when a token holds a line
// break or another control character (it would become a header line of its own in every
// later request), and the account picture is kept only on the service's own origin.
TEST_F(SyncTest, TokensWithControlCharactersAndPicturesFromElsewhereAreNotKept) {
  auto login_reply = [](std::string_view access, std::string_view refresh, std::string_view picture) {
    return ScriptedResponse::json(
        200, fmt::format(R"({{"tokens":{{"accessToken":{},"refreshToken":{}}},"user":{{"uuid":"u-1","email":"ana@example.com","name":"Ana","picture":{}}}}})",
                         nlohmann::json(access).dump(), nlohmann::json(refresh).dump(), picture));
  };
  const std::string own = nlohmann::json(service_.proxy_base() + "/avatars/ana.png").dump();
  struct Case {
    const char* what;
    ScriptedResponse reply;
    std::optional<std::string> picture;  // stored; none: the sign-in is refused
  };
  const Case cases[] = {
      {"CR LF in the access token", login_reply("tok\r\nX-Injected: 1", "ref", "null"), std::nullopt},
      {"LF in the refresh token", login_reply("tok", "ref\nX-Injected: 1", "null"), std::nullopt},
      {"a NUL in a token", login_reply(std::string("tok\0x", 5), "ref", "null"), std::nullopt},
      {"a picture elsewhere", login_reply("tok", "ref", R"("https://tracker.example/ana.png")"), "null"},
      {"a picture through userinfo", login_reply("tok", "ref", nlohmann::json(service_.proxy_base() + "@tracker.example/a.png").dump()), "null"},
      {"a script address", login_reply("tok", "ref", "\"javascript:alert(1)\""), "null"},
      {"a picture of the service", login_reply("tok", "ref", own), own},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto key : {"access_token", "refresh_token", "account"}) (void)storage::delete_sync_state_key(db(), key);
    service_.script("POST", "/api/auth/login", {c.reply});
    auto linked = sync::link_cloud_account(db(), "ana@example.com", "secret-pass");
    if (!c.picture) {
      ASSERT_FALSE(linked);
      EXPECT_EQ(linked.error().message(),
                "Serialization error: the account service sent a token holding a line break or another control "
                "character; it was not stored");
      EXPECT_EQ(state("access_token"), std::nullopt);
      EXPECT_EQ(state("account"), std::nullopt);
      continue;
    }
    ASSERT_TRUE(linked) << linked.error().message();
    EXPECT_EQ(nlohmann::json::parse(*state("account"))["picture"].dump(), *c.picture);
    EXPECT_EQ(linked->picture.has_value(), *c.picture != "null");
  }
}

TEST_F(SyncTest, ARefreshedTokenWithALineBreakIsRefusedAndNoHeaderIsEverSplit) {
  sign_in();
  const auto before = state("refresh_token");
  service_.script("GET", "/api/auth/me", {ScriptedResponse::text(401, "")});
  service_.script("POST", "/api/auth/refresh",
                  {ScriptedResponse::json(200, R"({"accessToken":"new\r\nX-Injected: 1","refreshToken":"r2"})")});
  auto token = sync::sync_auth_context(db());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, SyncError::Kind::Serialization);
  EXPECT_EQ(state("refresh_token"), before);
  // A token stored with a line break (by an older version) is never sent as it is.
  ASSERT_TRUE(storage::set_sync_tokens(db(), "old\r\nX-Injected: 1", "r"));
  (void)sync::sync_auth_context(db());
  for (const auto& r : service_.requests()) EXPECT_FALSE(r.header("X-Injected")) << r.path;
}

}  // namespace
}  // namespace tw::test
