// Sync client: base address, reply classification and the service-address check.
#include "sync/client.hpp"

#include "sync_fixture.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tw::test {
namespace {

using records::SyncError;

// A loopback socket that listens; with `accepting` the kernel completes connections that
// nobody ever answers, without it (closed again) nothing listens at the port.
struct SilentPort {
  int fd = -1;
  int port = 0;
  explicit SilentPort(bool accepting) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (accepting) {
      EXPECT_EQ(::listen(fd, 16), 0);
    } else {
      ::close(fd);
      fd = -1;
    }
  }
  ~SilentPort() {
    if (fd >= 0) ::close(fd);
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}/api", port); }
};

// Signing in is asked for only where the account service answers as itself: its 401
// without a token, or an account record. Any other answer (garbage, a 404, a redirect, a
// body past the limit, a 5xx), nothing at the address, no answer or an address that may
// not be used do not count: signing in there could never succeed.
TEST_F(SyncTest, TheServiceCheckCountsOnlyTheAccountServicesOwnAnswers) {
  EXPECT_TRUE(sync::account_service_answers(service_.api_base()));  // 401 without a token
  ASSERT_FALSE(service_.requests().empty());
  EXPECT_EQ(service_.requests().back().path, "/api/auth/me");
  const std::string account = R"({"uuid":"u-1","email":"ann@example.com","name":"Ann","picture":null})";
  struct Case {
    ScriptedResponse answer;
    bool answers;
  };
  const Case cases[] = {
      {ScriptedResponse::text(401, "Unauthorized"), true},
      {ScriptedResponse::json(200, account), true},
      {ScriptedResponse::text(200, "<html>garbage</html>"), false},
      {ScriptedResponse::json(200, R"({"email":"x"})"), false},
      {ScriptedResponse::text(404, "Not Found"), false},
      {ScriptedResponse::redirect(307, "http://127.0.0.1:1/api/auth/me"), false},
      {ScriptedResponse::text(403, ""), false},
      {ScriptedResponse::text(200, std::string(10 << 20, 'x')), false},
      {ScriptedResponse::text(401, std::string(10 << 20, 'x')), false},
      {ScriptedResponse::text(500, ""), false},
      {ScriptedResponse::text(502, ""), false},
  };
  for (const auto& c : cases) {
    service_.script("GET", "/api/auth/me", {c.answer});
    EXPECT_EQ(sync::account_service_answers(service_.api_base()), c.answers)
        << c.answer.status << " " << c.answer.body.substr(0, 40);
  }
  SilentPort nothing(false);
  EXPECT_FALSE(sync::account_service_answers(nothing.base()));
  SilentPort never_answers(true);
  EXPECT_FALSE(sync::account_service_answers(never_answers.base()));
  EXPECT_FALSE(sync::account_service_answers("http://192.0.2.1/api"));  // plain http off the loopback
}

// An account request reads its answer up to a limit, and an error text taken from an
// answer is cut short: a refusal with megabytes of body never becomes the sign-in error.
TEST_F(SyncTest, AccountAnswersAreReadUpToALimitAndErrorTextsCutShort) {
  auto client = sync::new_sync_client();
  ASSERT_TRUE(client);
  service_.script("POST", "/api/auth/login", {ScriptedResponse::text(401, std::string(10 << 20, 'x'))});
  auto huge = sync::send_login(*client, "ann@example.com", "pw", "host");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, SyncError::Kind::Network);
  EXPECT_LT(huge.error().message().size(), 1000u);
  service_.script("POST", "/api/auth/login", {ScriptedResponse::text(401, std::string(4000, 'y'))});
  auto long_text = sync::send_login(*client, "ann@example.com", "pw", "host");
  ASSERT_FALSE(long_text);
  EXPECT_EQ(long_text.error().message(), "Auth failed: " + std::string(sync::kMaxReplyTextChars, 'y') + "…");
}

TEST_F(SyncTest, BaseAddressIsUsedUnchangedAndReadPerClient) {
  auto account = sign_in();
  setenv("OSTREVIN_API_BASE", (service_.api_base() + "/").c_str(), 1);
  auto client = sync::new_sync_client();
  ASSERT_TRUE(client);
  (void)sync::send_authenticated(*client, access_token_);
  ASSERT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(service_.requests()[0].path, "/api//auth/me");

  setenv("OSTREVIN_API_BASE", service_.api_base().c_str(), 1);
  auto again = sync::new_sync_client();
  ASSERT_TRUE(again);
  auto me = sync::send_authenticated(*again, access_token_);
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_EQ(me->uuid, account.uuid);
  EXPECT_EQ(service_.requests().back().header("Authorization"), "Bearer " + access_token_);
}

TEST_F(SyncTest, RepliesMapToErrorKinds) {
  sign_in();
  auto client = sync::new_sync_client();
  ASSERT_TRUE(client);
  struct Case {
    ScriptedResponse answer;
    SyncError::Kind kind;
    std::string display;
  };
  const Case cases[] = {
      {ScriptedResponse::text(401, "whatever"), SyncError::Kind::Auth, "Auth failed: Access token expired"},
      {ScriptedResponse::text(500, ""), SyncError::Kind::Server, "Server error (500): "},
      {ScriptedResponse::text(403, "nope"), SyncError::Kind::Server, "Server error (403): nope"},
      {ScriptedResponse::json(200, R"({"email":"x"})"), SyncError::Kind::Network, ""},
      {ScriptedResponse::text(200, "not json"), SyncError::Kind::Network, ""},
  };
  for (const auto& c : cases) {
    service_.script("GET", "/api/auth/me", {c.answer});
    auto r = sync::send_authenticated(*client, access_token_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << c.answer.body;
    if (!c.display.empty()) {
      EXPECT_EQ(r.error().message(), c.display);
    }
  }
}

TEST_F(SyncTest, UnusableOrInsecureBaseFailsBeforeSending) {
  for (const char* base : {"", "http://sync.example.com/api", "ftp://127.0.0.1/api"}) {
    setenv("OSTREVIN_API_BASE", base, 1);
    auto client = sync::new_sync_client();
    ASSERT_TRUE(client) << base;
    auto r = sync::send_authenticated(*client, "token");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SyncError::Kind::Network) << base;
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(SyncTest, NoAnswerIsNetworkError) {
  setenv("OSTREVIN_API_BASE", ("http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/api").c_str(), 1);
  auto client = sync::new_sync_client();
  ASSERT_TRUE(client);
  auto r = sync::send_authenticated(*client, "token");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SyncError::Kind::Network);
  EXPECT_TRUE(r.error().message().starts_with("Network error: "));
}

TEST_F(SyncTest, ChangesQueryValueIsPercentEncoded) {
  sign_in();
  auto client = sync::new_sync_client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(sync::get_cloud_changes(*client, access_token_, "2026-01-01T00:00:00+01:00&x=#y"));
  const auto req = service_.requests_to("/api/sync/changes").at(0);
  EXPECT_EQ(req.target, "/api/sync/changes?since=2026-01-01T00%3A00%3A00%2B01%3A00%26x%3D%23y");
  EXPECT_EQ(req.query.find("since")->second, "2026-01-01T00:00:00+01:00&x=#y");
}

TEST_F(SyncTest, ServiceRedirectsAreNotFollowed) {
  // Another origin (a second loopback port) that would take anything it is sent.
  FakeHttpServer elsewhere;
  elsewhere.redirect_unscripted(200, "");
  const std::string away = elsewhere.base_url();
  service_.script("POST", "/api/auth/login", {ScriptedResponse::redirect(307, away + "/api/auth/login")});
  service_.script("GET", "/api/auth/me", {ScriptedResponse::redirect(302, away + "/api/auth/me")});
  sign_in();
  auto client = sync::new_sync_client();
  ASSERT_TRUE(client);
  auto login = sync::send_login(*client, "ana@example.com", "secret-pass", "host");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().kind, SyncError::Kind::Server);
  EXPECT_EQ(login.error().status_code, 307);
  auto me = sync::send_authenticated(*client, access_token_);
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().status_code, 302);
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

}  // namespace
}  // namespace tw::test
