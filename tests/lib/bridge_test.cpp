// The page bridge: its access rules, command answers, events and page serving.
#include "lib/bridge.hpp"

#include "lib/app_state.hpp"
#include "lib/shell_fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

using namespace tw;

namespace {

struct BridgeFixture : test::ShellFixture {
  std::unique_ptr<lib::Bridge> bridge;

  BridgeFixture() {
    router->add("get_app_mode", [](lib::CommandContext& ctx) -> lib::CommandReply {
      auto s = ctx.state();
      if (!s) return std::unexpected(s.error());
      return std::string(R"({"is_portable":false})");
    });
    router->add("failing_command", [](lib::CommandContext&) -> lib::CommandReply {
      return std::unexpected(std::string("Meeting not found: 3"));
    });
    auto st = lib::new_app_state(tmp / "data", {});
    EXPECT_TRUE(st);
    app->manage(std::shared_ptr<lib::AppState>(std::move(st->state)));
    lib::BridgeOptions o;
    o.keepalive = std::chrono::milliseconds(50);
    bridge = std::make_unique<lib::Bridge>(*app, *router, o);
    EXPECT_TRUE(bridge->start());
    start_loop();
  }
  ~BridgeFixture() {
    if (bridge) bridge->stop();
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", bridge->port());
    c.set_read_timeout(5, 0);
    return c;
  }
  httplib::Headers auth(httplib::Headers extra = {}) {
    extra.emplace(lib::kTokenHeader, bridge->token());
    return extra;
  }
};

}  // namespace

TEST(Bridge, RefusesRequestsWithoutTheToken) {
  BridgeFixture f;
  auto c = f.client();
  auto r = c.Post("/ipc/get_app_mode", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  r = c.Post("/ipc/get_app_mode", {{lib::kTokenHeader, std::string(64, '0')}}, "{}", "application/json");
  EXPECT_EQ(r->status, 401);
  r = c.Get("/");
  EXPECT_EQ(r->status, 401);
  r = c.Get("/events");
  EXPECT_EQ(r->status, 401);
  r = c.Get("/?token=wrong");
  EXPECT_EQ(r->status, 401);
}

TEST(Bridge, RefusesForeignHostAndForeignOrigin) {
  BridgeFixture f;
  auto c = f.client();
  const char* hosts[] = {"evil.example:80", "127.0.0.1", "127.0.0.1:1", "attacker.test"};
  for (const char* host : hosts) {
    auto r = c.Post("/ipc/get_app_mode", f.auth({{"Host", host}}), "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << host;
  }
  const std::string origins[] = {"http://evil.example", "null", fmt::format("https://127.0.0.1:{}", f.bridge->port()),
                                 "http://127.0.0.1:1"};
  for (const auto& origin : origins) {
    auto r = c.Post("/ipc/get_app_mode", f.auth({{"Origin", origin}}), "{}", "application/json");
    EXPECT_EQ(r->status, 403) << origin;
  }
  auto ok = c.Post("/ipc/get_app_mode", f.auth({{"Origin", f.bridge->origin()}}), "{}", "application/json");
  EXPECT_EQ(ok->status, 200);
}

TEST(Bridge, FirstPageLoadMovesTheTokenIntoACookie) {
  BridgeFixture f;
  auto c = f.client();
  auto r = c.Get("/?token=" + f.bridge->token());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/");
  std::string cookie = r->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  std::string pair = cookie.substr(0, cookie.find(';'));
  auto page = c.Get("/", {{"Cookie", "other=1; " + pair}});
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
  EXPECT_FALSE(page->has_header("Content-Security-Policy"));
  auto view = c.Get("/settings", {{"Cookie", pair}});
  EXPECT_EQ(view->body, page->body);
}

TEST(Bridge, AnswersCommandsWithJsonOrTheErrorText) {
  BridgeFixture f;
  auto c = f.client();
  auto ok = c.Post("/ipc/get_app_mode", f.auth(), "{}", "application/json");
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"is_portable":false})");
  auto fail = c.Post("/ipc/failing_command", f.auth(), "{}", "application/json");
  EXPECT_EQ(fail->status, 400);
  EXPECT_EQ(fail->body, "Meeting not found: 3");
  auto unknown = c.Post("/ipc/list_favorite_meetings", f.auth(), "{}", "application/json");
  EXPECT_EQ(unknown->status, 400);
  EXPECT_EQ(unknown->body, "Command list_favorite_meetings not found");
  auto bad = c.Post("/ipc/get_app_mode", f.auth(), "[1]", "application/json");
  EXPECT_EQ(bad->status, 400);
}

TEST(Bridge, EnforcesThePermissionGrantOnShellOperations) {
  BridgeFixture f;
  auto c = f.client();
  auto version = c.Post("/ipc/plugin:app%7Cversion", f.auth(), "{}", "application/json");
  EXPECT_EQ(version->status, 200);
  EXPECT_EQ(version->body, "\"0.1.2\"");
  auto destroy = c.Post("/ipc/plugin:window%7Cdestroy", f.auth(), "{}", "application/json");
  EXPECT_EQ(destroy->status, 400);
  EXPECT_NE(destroy->body.find("not allowed"), std::string::npos);
  auto exit = c.Post("/ipc/plugin:process%7Cexit", f.auth(), "{}", "application/json");
  EXPECT_EQ(exit->status, 400);
  auto fs = c.Post("/ipc/plugin:fs%7Cread_file", f.auth(), R"({"path":"/etc/passwd"})", "application/json");
  EXPECT_EQ(fs->status, 400);
  auto file_url = c.Post("/ipc/plugin:shell%7Copen", f.auth(), R"({"path":"file:///etc/passwd"})", "application/json");
  EXPECT_EQ(file_url->status, 400);
}

TEST(Bridge, PushesNamedEventsOverServerSentEvents) {
  BridgeFixture f;
  std::string received;
  std::atomic<bool> got{false};
  std::thread reader([&] {
    auto c = f.client();
    c.Get("/events", f.auth(), [&](const char* data, std::size_t n) {
      received.append(data, n);
      if (received.find("data: {\"meetingId\":3}") != std::string::npos) {
        got = true;
        return false;
      }
      return true;
    });
  });
  for (int i = 0; i < 200 && f.app->events().subscriber_count() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  f.app->emit("processing-progress", R"({"meetingId":3})");
  reader.join();
  EXPECT_TRUE(got);
  EXPECT_NE(received.find("event: processing-progress\n"), std::string::npos);
}

TEST(Bridge, TheTokenNeverReachesTheLog) {
  test::LogCapture logs;
  BridgeFixture f;
  auto c = f.client();
  c.Get("/?token=" + f.bridge->token());
  c.Get("/?token=wrong-" + f.bridge->token());
  c.Post("/ipc/get_app_mode", f.auth({{"Host", "evil.test"}}), "{}", "application/json");
  c.Post("/ipc/get_app_mode", f.auth(), "{}", "application/json");
  c.Get("/assets/missing.js", {{"Cookie", std::string(lib::kTokenCookie) + "=" + f.bridge->token()}});
  EXPECT_FALSE(logs.events().empty());
  EXPECT_FALSE(logs.any_text_contains(f.bridge->token()));
  EXPECT_EQ(lib::make_bridge_token().size(), 64u);
  EXPECT_NE(lib::make_bridge_token(), lib::make_bridge_token());
}
